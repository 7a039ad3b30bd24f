// vorb: look inside a store, change single pairs, check and rebuild it, and
// move its data in and out in the cdbmake format or as tab-separated text.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "commands.h"
#include "tool_store.h"

namespace {

// Options a subcommand accepts, as a bit set.
enum : unsigned {
  kForm = 1,
  kInsert = 2,
  kJson = 4,
  kRepair = 8,
  kFormat = 16,
  kSkipInvalid = 32,
  kSkipDamaged = 64,
};

struct Command {
  const char *name;
  const char *operands;  // for the usage line
  int min_args, max_args;
  unsigned options;
  int (*run)(const Options &, const Args &);
  const char *summary;
  const char *help;  // the rest of `vorb help NAME`
};

const Command kCommands[] = {
    {"get", "STORE KEY", 2, 2, kForm, cmd_get, "print the value of KEY",
     "Prints the value stored under KEY.  Raw values are written exactly, with\n"
     "no newline added; with --hex or --escape the value is encoded and ends\n"
     "with a newline.  Exit status 1 when the key is absent.\n"},
    {"put", "STORE KEY [VALUE]", 2, 3, kForm | kInsert, cmd_put,
     "store VALUE (or standard input) under KEY",
     "Stores VALUE under KEY, replacing any value the key had.  Without VALUE\n"
     "the value is read from standard input: all of it in raw form; in hex\n"
     "form white space is ignored; in escaped form one final newline is\n"
     "dropped.  Reading stops as soon as the pair would exceed the 1008-byte\n"
     "limit.  Creates the store when it does not exist.\n"
     "  --insert   keep the value of a key that is present (exit status 1)\n"},
    {"delete", "STORE KEY", 2, 2, kForm, cmd_delete, "remove KEY and its value",
     "Removes KEY and its value.  Exit status 1 when the key is absent.\n"},
    {"list", "STORE", 1, 1, kForm, cmd_list, "print the keys, one a line",
     "Prints every key, one a line, in the store's own order.  Raw keys that\n"
     "hold newlines make the lines ambiguous: use --escape or --hex for them.\n"},
    {"count", "STORE", 1, 1, 0, cmd_count, "print the number of pairs",
     "Prints the number of pairs in the store.\n"},
    {"dump", "STORE [FILE]", 1, 2, kFormat | kForm | kSkipDamaged, cmd_dump,
     "write all pairs as text",
     "Writes every pair to FILE (standard output when FILE is absent or -).\n"
     "The cdbmake format (the default) is \"+klen,dlen:key->data\" and a newline\n"
     "for each pair, and a blank line after the last; it holds any bytes, and\n"
     "cdb -c reads it.  The tsv format is \"key<TAB>value\" a line, written with\n"
     "the escapes of --escape (or as hex digits with --hex).  If the store is\n"
     "damaged the dump stops at the damaged page, without the final blank line,\n"
     "and the exit status is 1.\n"
     "  --format cdb|tsv  the text format\n"
     "  --skip-damaged    leave out the pairs of damaged pages, name them, and\n"
     "                    dump everything else (exit status 1 if any)\n"},
    {"load", "STORE [FILE]", 1, 2, kFormat | kForm | kInsert | kSkipInvalid, cmd_load,
     "store the pairs of a dump",
     "Reads pairs from FILE (standard input when FILE is absent or -), in the\n"
     "format that dump writes, and stores them, replacing the values of keys\n"
     "that are present.  The whole input is checked first: a malformed record\n"
     "or a pair over the 1008-byte limit anywhere is refused with its line and\n"
     "byte, and nothing is stored.  A new store is built under a temporary\n"
     "name and appears only once every pair is in it.\n"
     "  --format cdb|tsv  the text format (default cdb)\n"
     "  --insert          keep the values of keys that are present\n"
     "  --skip-invalid    store the records that can be stored, and report the\n"
     "                    others (malformed, too large, or unplaceable)\n"},
    {"check", "STORE", 1, 1, kRepair, cmd_check, "check the store for damage",
     "Checks that every page is well formed and that every pair lies on the\n"
     "page its key leads to, and prints what it finds.  Exit status 1 when the\n"
     "store is damaged (with --repair: was damaged; check again).\n"
     "  --repair   remove stale copies (pairs on a page their key no longer\n"
     "             leads to, where the page it leads to holds the same pair),\n"
     "             rewrite a page that is not well formed with the pairs that\n"
     "             can be read from it intact, and pad a directory file cut\n"
     "             short.  A copy with another value than the pair lookups\n"
     "             find is kept: the only copy of a value is never removed.\n"},
    {"stats", "STORE", 1, 1, kJson, cmd_stats, "print figures about the store",
     "Prints the number of pairs and pages, the bytes used and the fill factor,\n"
     "the directory's set bits and depth with the number of pages at each\n"
     "depth of the tree, the largest pair, and the files' apparent and\n"
     "allocated sizes.\n"
     "  --json     print the figures as one JSON object\n"},
    {"rebuild", "STORE", 1, 1, 0, cmd_rebuild, "rewrite the store into fresh, compact files",
     "Copies every pair that lookups find into new files under a temporary\n"
     "name, then moves them in place of the old ones, and prints the sizes\n"
     "before and after.  Pages are never merged, so after many deletes the\n"
     "files keep their size until a rebuild; stale copies are left behind.\n"
     "A damaged store is not rebuilt: see 'vorb check --repair'.  Programs\n"
     "that hold the store open keep reading the old files.\n"},
};

const char kFormHelp[] =
    "  -x, --hex      keys and values as hexadecimal digits\n"
    "  -e, --escape   keys and values as text with \\\\ \\n \\t \\r \\0 \\xHH escapes\n";

const Command *find_command(const std::string &name) {
  for (const Command &c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

void print_overview(FILE *out) {
  fputs("usage: vorb COMMAND [OPTIONS] STORE [ARGS]\n\n"
        "A store named STORE is the file pair STORE.pag and STORE.dir.\n\n"
        "commands:\n",
        out);
  for (const Command &c : kCommands) {
    std::string left = std::string(c.name) + " " + c.operands;
    fprintf(out, "  %-24s %s\n", left.c_str(), c.summary);
  }
  fputs("\noptions:\n", out);
  fputs(kFormHelp, out);
  fputs("      --no-lock  do not take the store's lock (see below)\n"
        "  -h, --help     show help (also: vorb help COMMAND)\n"
        "      --version  print the version\n\n"
        "Every command holds the store's lock while it runs: shared when it only\n"
        "reads, exclusive when it writes, so that a writer never meets another\n"
        "process at work on the store.  A store in use fails at once (exit\n"
        "status 1).  Programs that open the store without the lock are not kept\n"
        "out.\n\n"
        "Exit status: 0 success, 1 not found, check failed or other failure,\n"
        "2 usage error.  Put -- before a key that starts with '-'.\n",
        out);
}

void print_help(const Command &c) {
  printf("usage: vorb %s [OPTIONS] %s\n\n%s", c.name, c.operands, c.help);
  if (c.options & kFormat) fputs("with --format tsv:\n", stdout);
  if (c.options & kForm) fputs(kFormHelp, stdout);
}

int usage_error(const std::string &message, const Command *c) {
  complain(message);
  if (c != nullptr)
    fprintf(stderr, "usage: vorb %s [OPTIONS] %s\n", c->name, c->operands);
  fprintf(stderr, "Try 'vorb --help' for more information.\n");
  return kUsage;
}

int finish(int status) { return flush_stdout() ? status : kFailed; }

// The names of the options in `bits`, for a refusal.
std::string option_names(unsigned bits) {
  struct {
    unsigned bit;
    const char *name;
  } names[] = {{kForm, "--hex/--escape"}, {kInsert, "--insert"},       {kJson, "--json"},
               {kRepair, "--repair"},     {kFormat, "--format"},       {kSkipInvalid, "--skip-invalid"},
               {kSkipDamaged, "--skip-damaged"}};
  for (const auto &n : names)
    if (bits & n.bit) return n.name;
  return "?";
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  Options opt;
  unsigned given = 0;
  bool help = false, version = false, operands_only = false;
  std::vector<std::string> rest;  // the command word, then its operands
  for (size_t i = 0; i < words.size(); i++) {
    const std::string &w = words[i];
    if (operands_only || w.size() < 2 || w[0] != '-') {
      rest.push_back(w);
    } else if (w == "--") {
      operands_only = true;
    } else if (w == "-x" || w == "--hex") {
      opt.form = Form::hex;
      given |= kForm;
    } else if (w == "-e" || w == "--escape") {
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
    } else if (w == "--skip-invalid") {
      opt.skip_invalid = true;
      given |= kSkipInvalid;
    } else if (w == "--no-lock") {
      ToolStore::lock = false;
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
        return usage_error("option --format needs a value: cdb or tsv", nullptr);
      }
      if (value == "cdb") {
        opt.format = Format::cdb;
      } else if (value == "tsv") {
        opt.format = Format::tsv;
      } else {
        return usage_error("unknown format '" + value + "': use cdb or tsv", nullptr);
      }
      given |= kFormat;
    } else if (w == "-h" || w == "--help") {
      help = true;
    } else if (w == "--version") {
      version = true;
    } else {
      return usage_error("unknown option '" + w + "'", nullptr);
    }
  }

  if (version) {
    printf("vorb %s\n", VORB_VERSION);
    return finish(kOk);
  }
  if (rest.empty()) {
    if (help) {
      print_overview(stdout);
      return finish(kOk);
    }
    print_overview(stderr);
    return kUsage;
  }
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
  if (help) {
    print_help(*c);
    return finish(kOk);
  }
  if (given & ~c->options)
    return usage_error(std::string(c->name) + ": option " + option_names(given & ~c->options) +
                           " does not apply",
                       c);
  // The cdbmake format holds bytes as they are.
  if ((c->options & kFormat) && (given & kForm) && opt.format != Format::tsv)
    return usage_error(std::string(c->name) + ": --hex/--escape apply to --format tsv only", c);
  Args args(rest.begin() + 1, rest.end());
  int n = static_cast<int>(args.size());
  if (n < c->min_args || n > c->max_args)
    return usage_error(std::string(c->name) + ": " +
                           (n < c->min_args ? "missing operand" : "too many operands"),
                       c);
  if (args[0].empty()) return usage_error(std::string(c->name) + ": empty store name", c);
  return finish(c->run(opt, args));
}
