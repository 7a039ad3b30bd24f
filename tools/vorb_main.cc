// vorb: look inside a store, change single pairs, check and rebuild it, and
// move its data in and out in the cdbmake format or as tab-separated text.

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "commands.h"
#include "tool_store.h"

namespace {

// Options a subcommand accepts, as a bit set.
enum : unsigned {
  // Each value must be a single bit of its own, because main tests options with `given &
  // ~c->options`. --hex and --escape share this one bit, so a command takes both or neither, and
  // opt.form holds which of them was typed.
  kForm = 1,
  kInsert = 2,
  kJson = 4,
  kRepair = 8,
  kFormat = 16,
  kSkipInvalid = 32,
  kSkipDamaged = 64,
  kPrefix = 128,
  kDryRun = 256,
  kForce = 512,
  kKeys = 1024,
  kUndo = 2048,
  // Listed out of numeric order: 4096 belongs to the entry below and 8192 is the highest bit in
  // use, so a new option would take 16384.
  kBatch = 8192,
  // Appears only in Command::options and is never put into `given`. Its one use in this program
  // file is in print_help, which adds the --no-sync text for commands that carry it.
  kSyncs = 4096,  // not an option: the command syncs what it changed (--no-sync)
};

// One row of the command table. main checks the command line against it before calling `run`, so a
// handler can count on the operand count and the option bits being within what its row allows.
struct Command {
  const char *name;
  const char *operands;  // for the usage line
  // Counts the operands after the command word, the store name included. A command that takes
  // --keys has a minimum of 1 although its usage line shows KEY: main does not check whether KEY
  // or --keys was given, so that is left to the handler.
  int min_args, max_args;
  // The option bits this command accepts; main refuses any other bit that was given. --wait,
  // --no-lock and --no-sync have no bit, so no command can refuse them.
  unsigned options;
  // Returns the exit status of the process, which main passes through finish() after the handler
  // is done.
  int (*run)(const Options &, const Args &);
  const char *summary;
  // Printed directly after the usage line and followed directly by the option texts, so it has to
  // end with its own newline.
  const char *help;  // the rest of `vorb help NAME`
};

// A row here is all that dispatch, `vorb help` and the overview need to know of a command; the
// overview lists them in this order. The word "help" has no row, because main handles it before
// looking a command up.
const Command kCommands[] = {
    {"get", "STORE KEY", 1, 2, kForm | kKeys, cmd_get, "print the value of KEY",
     "Prints the value stored under KEY.  Raw values are written exactly, with\n"
     "no newline added; with --hex or --escape the value is encoded and ends\n"
     "with a newline.  Exit status 1 when the key is absent.\n"
     "  --keys FILE  the keys are the lines of FILE (- for standard input): print\n"
     "               \"key<TAB>value\" a line for each key found, as dump --format\n"
     "               tsv does, and name the absent ones (exit status 1)\n"},
    {"put", "STORE KEY [VALUE]", 2, 3, kForm | kInsert | kSyncs, cmd_put,
     "store VALUE (or standard input) under KEY",
     "Stores VALUE under KEY, replacing any value the key had.  Without VALUE\n"
     "the value is read from standard input: all of it in raw form; in hex\n"
     "form white space is ignored; in escaped form one final newline is\n"
     "dropped.  Reading stops as soon as the pair would exceed the 1008-byte\n"
     "limit.  Creates the store when it does not exist.\n"
     "  --insert   keep the value of a key that is present (exit status 1)\n"},
    {"delete", "STORE KEY", 1, 2, kForm | kKeys | kSyncs, cmd_delete, "remove KEY and its value",
     "Removes KEY and its value.  Exit status 1 when the key is absent.\n"
     "  --keys FILE  remove the keys that are the lines of FILE (- for standard\n"
     "               input), naming the absent ones (exit status 1)\n"},
    {"create", "STORE", 1, 1, kSyncs, cmd_create, "make an empty store",
     "Makes the empty store STORE (both files).  Exit status 1 when it exists.\n"},
    {"list", "STORE", 1, 1, kForm | kPrefix, cmd_list, "print the keys, one a line",
     "Prints every key, one a line, in the store's own order.  Raw keys that\n"
     "hold newlines make the lines ambiguous: use --escape or --hex for them.\n"
     "  --prefix P  only the keys that start with P (typed in the form given)\n"},
    {"count", "STORE", 1, 1, 0, cmd_count, "print the number of pairs",
     "Prints the number of pairs in the store.\n"},
    {"dump", "STORE [FILE]", 1, 2, kFormat | kForm | kSkipDamaged, cmd_dump,
     "write all pairs as text",
     "Writes every pair to FILE (standard output when FILE is absent or -).\n"
     "FILE may not be one of the store's own files (exit status 2).\n"
     "The cdbmake format (the default) is \"+klen,dlen:key->data\" and a newline\n"
     "for each pair, and a blank line after the last; it holds any bytes, and\n"
     "cdb -c reads it.  The tsv format is \"key<TAB>value\" a line, written with\n"
     "the escapes of --escape (or as hex digits with --hex); valid UTF-8 stays\n"
     "as it is.  The tsv-raw format is \"key<TAB>value\" a line as they are (what\n"
     "cdb -m reads): a pair whose key holds a tab or a newline, or whose value\n"
     "holds a newline, cannot be written so, and stops the dump.  If the store is\n"
     "damaged the dump stops at the damaged page, without the final blank line,\n"
     "and the exit status is 1.\n"
     "  --format cdb|tsv|tsv-raw  the text format\n"
     "  --skip-damaged    leave out the pairs of damaged pages, name them, and\n"
     "                    dump everything else (exit status 4 if any)\n"},
    {"load", "STORE [FILE]", 1, 2, kFormat | kForm | kInsert | kSkipInvalid | kBatch | kSyncs, cmd_load,
     "store the pairs of a dump",
     "Reads pairs from FILE (standard input when FILE is absent or -), in the\n"
     "format that dump writes, and stores them, replacing the values of keys\n"
     "that are present.  The whole input is checked first: a malformed record\n"
     "or a pair over the 1008-byte limit anywhere is refused with its line and\n"
     "byte, and nothing is stored; a pipe is checked as it arrives.  A new\n"
     "store is built under a temporary name, synced, and moved into place only\n"
     "once every pair is in it.  Into a store that exists, the load is one\n"
     "transaction: other processes, and a crash or a stop (^C), see all of its\n"
     "pairs or none.\n"
     "  --format cdb|tsv|tsv-raw  the text format (default cdb); tsv-raw takes\n"
     "                    the key up to the first tab, and unescapes nothing\n"
     "  --insert          keep the values of keys that are present\n"
     "  --skip-invalid    store the records that can be stored, and report the\n"
     "                    others (malformed, too large, or unplaceable)\n"
     "  --batch N         into a store that exists, commit every N records (for\n"
     "                    loads larger than one transaction holds, 32 MiB of\n"
     "                    changed pages): a stop then keeps the batches committed\n"},
    {"check", "STORE", 1, 1, kRepair | kDryRun | kForce | kUndo, cmd_check, "check the store for damage",
     "Checks that every page is well formed and that every pair lies on the\n"
     "page its key leads to, and prints what it finds, with the temporary\n"
     "files a killed load or rebuild left.  Exit status 1 when the store is\n"
     "damaged (with --repair: was damaged).  Stale copies (a pair an\n"
     "interrupted split left on a page its key no longer leads to) are not\n"
     "damage: lookups never see them.\n"
     "  --repair   write the store anew, as rebuild does, with every pair\n"
     "             lookups find, plus the lost pairs whose bytes are intact (on\n"
     "             pages no walk reaches, after a directory file cut short, or\n"
     "             on a bad page), put back where lookups find them; and say\n"
     "             how many pairs it could not keep.  The old files are kept\n"
     "             beside it as STORE.before-repair.dir and .pag.  With no\n"
     "             directory file, every pair is put back from the page file.\n"
     "  --dry-run  with --repair: say what a repair would do, change nothing\n"
     "  --force    with --repair: repair even a file most of whose pages fail\n"
     "             the page check (it may be no store at all)\n"
     "  --undo     put back the files a repair kept (the newest); refused when\n"
     "             the store was written since the repair, unless --force\n"},
    {"stats", "STORE", 1, 1, kJson, cmd_stats, "print figures about the store",
     "Prints the number of pairs and pages, the bytes used and the fill factor\n"
     "(of the pages in use, and of all the pages the file spans, holes\n"
     "included), the directory's set bits and depth with the number of pages at\n"
     "each depth of the tree, the largest pair, and the files' apparent and\n"
     "allocated sizes.\n"
     "  --json     print the figures as one JSON object\n"},
    {"rebuild", "STORE", 1, 1, 0, cmd_rebuild, "rewrite the store into fresh, compact files",
     "Copies every pair that lookups find into new files under a temporary\n"
     "name, syncs them, then moves them in place of the old ones, keeping the\n"
     "owner and permissions, and prints the sizes before and after.  Pages\n"
     "are never merged, so after many deletes the files keep their size until\n"
     "a rebuild; stale copies are left behind.  A damaged store is not\n"
     "rebuilt: see 'vorb check --repair'.\n"
     "A program that holds the store open without the lock would go on writing\n"
     "into the old files, and lose those writes: so rebuild and a repair refuse,\n"
     "with exit status 3, while any other process has either file open, and\n"
     "give up if one opens them meanwhile (even one that waits for the lock,\n"
     "which then works on the old files).  With --wait they give way to it and\n"
     "start again once no other process has the store open, up to the wait.\n"
     "The tool's own commands wait for them (with --wait) and find the new files.\n"
     "They learn of it from a write lease (fcntl F_SETLEASE), which needs the\n"
     "owner of the files or root and a local file system: elsewhere they refuse\n"
     "(exit status 4).\n"},
};

const char kFormHelp[] =
    "  -x, --hex      keys and values as hexadecimal digits\n"
    "  -e, --escape   keys and values as text with \\\\ \\n \\t \\r \\0 \\xHH escapes\n";
// The options of every command that opens a store, and of those that sync.
const char kStoreHelp[] =
    "      --wait[=SECONDS]  wait for a store in use (for ever, or SECONDS)\n"
    "      --no-lock  do not take the store's lock\n";
const char kSyncHelp[] =
    "      --no-sync  do not sync a changed store to stable storage at the end\n";

// Matches the whole name exactly, with no abbreviations and no folding of case. The result points
// into the static table, so it stays valid for the whole run; null means there is no such command,
// and callers must test for it.
const Command *find_command(const std::string &name) {
  for (const Command &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// `out` is stdout when the user asked for help and stderr when the command was left out, so that a
// script reading the output does not take the usage text for data.
void print_overview(FILE *out) {
  fputs("usage: vorb COMMAND [OPTIONS] STORE [ARGS]\n\n"
        "A store named STORE is the file pair STORE.pag and STORE.dir.\n\n"
        "commands:\n",
        out);
  for (const Command &c : kCommands) {
    // Name and operands are joined first so that they pad as one column. The width of 24 fits the
    // longest, "put STORE KEY [VALUE]" with 21 characters; a longer one would not be cut but would
    // push its summary out of line.
    std::string left = std::string(c.name) + " " + c.operands;
    fprintf(out, "  %-24s %s\n", left.c_str(), c.summary);
  }
  fputs("\noptions:\n", out);
  fputs(kFormHelp, out);
  fputs(kStoreHelp, out);
  fputs(kSyncHelp, out);
  fputs("  -h, --help     show help (also: vorb help COMMAND)\n"
        "      --version  print the version\n\n"
        "Every command holds the store's lock until its last write is in place:\n"
        "shared when it only reads, exclusive when it writes, so that a writer\n"
        "never meets another process at work on the store.  A store in use fails\n"
        "at once (exit status 3) unless --wait is given.  Programs that open the\n"
        "store without the lock are not kept out.  Commands that change a store\n"
        "sync it before they exit, so that what they did survives a power cut.\n"
        "A rebuild, load or repair killed while moving its new files into place\n"
        "leaves STORE.swap; the next command on the store finishes the move.\n\n"
        "Exit status:\n"
        "  0  done\n"
        "  1  no: the key is absent (get, delete), present and kept (put --insert),\n"
        "     the store exists (create), or check found damage\n"
        "  2  usage error\n"
        "  3  the store is in use by another process (try again, or --wait)\n"
        "  4  any other failure: a file that cannot be read or written, a damaged\n"
        "     page, bad input to load or in the file of --keys\n"
        "Put -- before a key that starts with '-'.\n",
        out);
}

// Writes to stdout without looking for errors; the callers end with finish(kOk), which turns a
// failed write into a failure status.
void print_help(const Command &c) {
  printf("usage: vorb %s [OPTIONS] %s\n\n%s", c.name, c.operands, c.help);
  // The text formats take --hex and --escape only with --format tsv.
  if ((c.options & kForm) && !(c.options & kFormat)) fputs(kFormHelp, stdout);
  fputs(kStoreHelp, stdout);
  if (c.options & kSyncs) fputs(kSyncHelp, stdout);
  if (c.options & kFormat) {
    fputs("with --format tsv:\n", stdout);
    fputs(kFormHelp, stdout);
  }
}

// Returns kUsage so that a caller can report and leave main in one statement. `c` is null while
// the command is not yet known, as during the option scan, and then the usage line of a command is
// left out.
int usage_error(const std::string &message, const Command *c) {
  complain(message);
  if (c != nullptr)
    fprintf(stderr, "usage: vorb %s [OPTIONS] %s\n", c->name, c->operands);
  fprintf(stderr, "Try 'vorb --help' for more information.\n");
  return kUsage;
}

// Has the last word on the exit status: output may still sit in the stdout buffer when a command
// ends, so a flush that fails replaces whatever status was given, kOk included, with kFailed.
// Every path of main that writes its result to stdout must return through it. It is separate from
// ToolStore::finish, which syncs the store.
int finish(int status) { return flush_stdout() ? status : kFailed; }

// The names of the options in `bits`, for a refusal.
std::string option_names(unsigned bits) {
  struct {
    unsigned bit;
    const char *name;
  } names[] = {{kForm, "--hex/--escape"},      {kInsert, "--insert"},
               {kJson, "--json"},                {kRepair, "--repair"},
               {kFormat, "--format"},            {kSkipInvalid, "--skip-invalid"},
               {kSkipDamaged, "--skip-damaged"}, {kPrefix, "--prefix"},
               {kDryRun, "--dry-run"},           {kForce, "--force"},
               {kKeys, "--keys"},                {kUndo, "--undo"},
               {kBatch, "--batch"}};
  // Returns the first match in the order of the table, so a refusal names one option even when
  // several do not apply: kJson | kForce gives "--json".
  for (const auto &n : names)
    if (bits & n.bit) return n.name;
  // Reached only when no bit in `bits` has a row above, so a new option bit needs a row there as
  // well as a value in the enum. kSyncs needs none, since it never gets into `given`.
  return "?";
}

}  // namespace

// Works in two stages. The loop sorts the words into options and operands without knowing the
// command, so options may stand before the command word, after it or between operands. Only then
// is the command looked up and what was given checked against its row, and nothing is run until
// all checks have passed.
int main(int argc, char **argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  Options opt;
  // The bits of the options that were typed. It is kept apart from `opt` because a value there
  // cannot show that an option was given: --format cdb names the default format, yet must still be
  // refused for a command without kFormat.
  unsigned given = 0;
  bool help = false, version = false, operands_only = false;
  std::vector<std::string> rest;  // the command word, then its operands
  for (size_t i = 0; i < words.size(); i++) {
    const std::string &w = words[i];
    // A lone "-" is an operand, since it stands for standard input or output where a file is
    // expected. An empty word is an operand too, which is why the store name is tested for being
    // empty further down.
    if (operands_only || w.size() < 2 || w[0] != '-') {
      rest.push_back(w);
    } else if (w == "--") {
      // Only the first "--" is swallowed. Later words are caught by the operands_only test above,
      // so a second "--" is taken as an operand.
      operands_only = true;
    } else if (w == "-x" || w == "--hex") {
      opt.form = Form::hex;
      given |= kForm;
    } else if (w == "-e" || w == "--escape") {
      // The form options overwrite each other: with `-x -e` the last one, escape, counts.
      opt.form = Form::escape;
      given |= kForm;
    } else if (w == "--insert") {
      opt.insert = true;
      given |= kInsert;
    } else if (w == "--json") {
      opt.json = true;
      given |= kJson;
    } else if (w == "--repair") {
      opt.repair = true;
      given |= kRepair;
    } else if (w == "--batch" || w.compare(0, 8, "--batch=") == 0) {
      std::string v;
      // The word is either exactly "--batch", 7 characters, or starts with "--batch=", so anything
      // longer than 7 has its value from position 8 on. Otherwise the next word is the value,
      // whatever it looks like. "--batch=" and a final "--batch" both leave `v` empty and meet the
      // error below.
      if (w.size() > 7) {
        v = w.substr(8);
      } else if (i + 1 < words.size()) {
        v = words[++i];
      }
      char *end = nullptr;
      // strtoll reports overflow only through errno and leaves it alone on success, so an old
      // value has to be cleared first.
      errno = 0;
      long long n = v.empty() ? 0 : strtoll(v.c_str(), &end, 10);
      // The test for empty comes first because `end` is still null then and must not be read.
      // "10x" fails as `end` stops at the x, a number too large for long long by errno, and "0" or
      // "-5" by the last test.
      if (v.empty() || *end != '\0' || errno != 0 || n <= 0)
        return usage_error("option --batch needs a number of records, as --batch 10000", nullptr);
      opt.batch = n;
      given |= kBatch;
    } else if (w == "--skip-invalid") {
      opt.skip_invalid = true;
      given |= kSkipInvalid;
    } else if (w == "--no-lock") {
      // --no-lock, --no-sync and --wait go into the global open_rules rather than `opt`, and set
      // no bit in `given`.
      open_rules.lock = false;
    } else if (w == "--no-sync") {
      open_rules.sync = false;
    } else if (w == "--wait" || w.compare(0, 7, "--wait=") == 0) {
      // The bare word, 6 characters, means to wait for ever. It does not take the next word as its
      // value: in `--wait 10` the 10 becomes an operand, so seconds can only be given with "=".
      if (w.size() == 6) {
        open_rules.wait_ms = -1;
      } else {
        std::string v = w.substr(7);
        char *end = nullptr;
        errno = 0;
        double secs = v.empty() ? -1 : strtod(v.c_str(), &end);
        // `!(secs >= 0)` also refuses the "nan" that strtod accepts, which `secs < 0` would let
        // through. The upper limit keeps the milliseconds within int32_t: 2000000 seconds are
        // 2000000000 ms, below the maximum of 2147483647, and "inf" fails it too.
        if (v.empty() || *end != '\0' || errno != 0 || !(secs >= 0) || secs > 2000000)
          return usage_error("option --wait needs a number of seconds, as --wait=10", nullptr);
        // Adding 0.5 rounds to the nearest millisecond: 2.5 gives 2500. Anything under half a
        // millisecond, such as 0.0004, becomes 0, which means not to wait at all.
        open_rules.wait_ms = static_cast<int32_t>(secs * 1000 + 0.5);
      }
    } else if (w == "--undo") {
      opt.undo = true;
      given |= kUndo;
    } else if (w == "--dry-run") {
      opt.dry_run = true;
      given |= kDryRun;
    } else if (w == "--force") {
      opt.force = true;
      given |= kForce;
    } else if (w == "--keys" || w.compare(0, 7, "--keys=") == 0) {
      // Splits the value off as --batch does, with one character less: "--keys=" is 7 long. The
      // file name is only stored here; no file is opened during the scan.
      if (w.size() > 6) {
        opt.keys_file = w.substr(7);
      } else if (i + 1 < words.size()) {
        opt.keys_file = words[++i];
      } else {
        return usage_error("option --keys needs a file (- for standard input)", nullptr);
      }
      opt.has_keys = true;
      given |= kKeys;
    } else if (w == "--prefix" || w.compare(0, 9, "--prefix=") == 0) {
      if (w.size() > 8) {
        opt.prefix = w.substr(9);
      } else if (i + 1 < words.size()) {
        opt.prefix = words[++i];
      } else {
        return usage_error("option --prefix needs a value", nullptr);
      }
      // Tells an empty prefix, as in `--prefix=`, from no --prefix at all, since opt.prefix can be
      // empty in both cases.
      opt.has_prefix = true;
      given |= kPrefix;
    } else if (w == "--skip-damaged") {
      opt.skip_damaged = true;
      given |= kSkipDamaged;
    } else if (w == "--format" || w.compare(0, 9, "--format=") == 0) {
      std::string value;
      if (w.size() > 8) {
        value = w.substr(9);
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        return usage_error("option --format needs a value: cdb, tsv or tsv-raw", nullptr);
      }
      // The value is checked here, during the scan, so an unknown format is reported before the
      // command word is even looked up.
      if (value == "cdb") {
        opt.format = Format::cdb;
      } else if (value == "tsv") {
        opt.format = Format::tsv;
      } else if (value == "tsv-raw") {
        opt.format = Format::tsv_raw;
      } else {
        return usage_error("unknown format '" + value + "': use cdb, tsv or tsv-raw", nullptr);
      }
      given |= kFormat;
    } else if (w == "-h" || w == "--help") {
      // Only noted here, because the command it asks about may come later on the line. The scan
      // goes on, so an unknown option after --help is still an error.
      help = true;
    } else if (w == "--version") {
      version = true;
    } else {
      // Short options cannot be joined: "-xe" ends up here. So does a key that starts with '-'
      // unless "--" comes before it.
      return usage_error("unknown option '" + w + "'", nullptr);
    }
  }

  // Tested before everything else, so --version wins over --help and over any command on the line,
  // which is then not run.
  if (version) {
    printf("vorb %s\n", VORB_VERSION);
    return finish(kOk);
  }
  // Without a command word, --help is a request that succeeds, while a bare `vorb` is a usage
  // error with the same text on stderr.
  if (rest.empty()) {
    if (help) {
      print_overview(stdout);
      return finish(kOk);
    }
    print_overview(stderr);
    return kUsage;
  }
  // Handled before the lookup, as "help" is not in kCommands.
  if (rest[0] == "help") {
    if (rest.size() == 1) {
      print_overview(stdout);
      return finish(kOk);
    }
    const Command *c = find_command(rest[1]);
    if (rest.size() > 2 || c == nullptr)
      return usage_error("help: no command '" + rest[1] + "'", nullptr);
    print_help(*c);
    return finish(kOk);
  }
  const Command *c = find_command(rest[0]);
  if (c == nullptr) return usage_error("unknown command '" + rest[0] + "'", nullptr);
  // Comes before the checks of options and operands, so `vorb get --help` works without a store
  // name.
  if (help) {
    print_help(*c);
    return finish(kOk);
  }
  // What remains are the bits the command does not accept. For `get --json`, the row allows kForm
  // | kKeys = 1025 and `given` is 4, so 4 is left over and the refusal names --json.
  if (given & ~c->options)
    return usage_error(std::string(c->name) + ": option " + option_names(given & ~c->options) +
                           " does not apply",
                       c);
  // The cdbmake format holds bytes as they are.
  if ((c->options & kFormat) && (given & kForm) && opt.format != Format::tsv)
    return usage_error(std::string(c->name) + ": --hex/--escape apply to --format tsv only", c);
  // Drops the command word, so args[0] is the store name and the counts in the table apply as they
  // stand.
  Args args(rest.begin() + 1, rest.end());
  int n = static_cast<int>(args.size());
  if (n < c->min_args || n > c->max_args)
    return usage_error(std::string(c->name) + ": " +
                           (n < c->min_args ? "missing operand" : "too many operands"),
                       c);
  // Reading args[0] relies on every row of kCommands having min_args of at least 1, which the
  // check above has just enforced. A command with no operands would need a guard here.
  if (args[0].empty()) return usage_error(std::string(c->name) + ": empty store name", c);
  // `check --undo --force` passes, while `check --undo --dry-run` is refused, since --dry-run goes
  // with --repair alone. Only check accepts these bits, so for other commands the test on `given`
  // above has already refused them.
  if (((given & kDryRun) && !(given & kRepair)) || ((given & kForce) && !(given & (kRepair | kUndo))))
    return usage_error(std::string(c->name) + ": --dry-run and --force go with --repair "
                       "(--force also with --undo)", c);
  // Past a file size limit (ulimit -f), a write fails with EFBIG, which is
  // reported, instead of killing the tool with its temporary files left.
  signal(SIGXFSZ, SIG_IGN);
  // The handler may have left output in the stdout buffer, so its status counts only if the flush
  // succeeds.
  return finish(c->run(opt, args));
}
