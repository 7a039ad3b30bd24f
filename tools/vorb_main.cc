// vorb: look inside a store, change single pairs, check it, and move its
// data in and out in the cdbmake format.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "commands.h"

namespace {

// Options a subcommand accepts, as a bit set.
enum : unsigned { kForm = 1, kInsert = 2, kJson = 4, kRepair = 8 };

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
     "dropped.  Creates the store when it does not exist.\n"
     "  --insert   keep the value of a key that is present (exit status 1)\n"},
    {"delete", "STORE KEY", 2, 2, kForm, cmd_delete, "remove KEY and its value",
     "Removes KEY and its value.  Exit status 1 when the key is absent.\n"},
    {"list", "STORE", 1, 1, kForm, cmd_list, "print the keys, one a line",
     "Prints every key, one a line, in the store's own order.  Raw keys that\n"
     "hold newlines make the lines ambiguous: use --escape or --hex for them.\n"},
    {"count", "STORE", 1, 1, 0, cmd_count, "print the number of pairs",
     "Prints the number of pairs in the store.\n"},
    {"dump", "STORE [FILE]", 1, 2, 0, cmd_dump,
     "write all pairs in the cdbmake format",
     "Writes every pair to FILE (standard output when FILE is absent or -) in\n"
     "the cdbmake format: \"+klen,dlen:key->data\" and a newline for each pair,\n"
     "and a blank line after the last.  Keys and values are written as bytes,\n"
     "so the format holds any data; cdb -c reads it.  If the store is damaged\n"
     "the dump stops at the damaged page, without the final blank line, and the\n"
     "exit status is 1.\n"},
    {"load", "STORE [FILE]", 1, 2, kInsert, cmd_load,
     "store the pairs of a cdbmake file",
     "Reads pairs in the cdbmake format from FILE (standard input when FILE is\n"
     "absent or -) and stores them, replacing the values of keys that are\n"
     "present.  Creates the store when it does not exist.  Malformed input is\n"
     "refused with its line and byte; the records before it are stored and\n"
     "nothing after it is.\n"
     "  --insert   keep the values of keys that are present\n"},
    {"check", "STORE", 1, 1, kRepair, cmd_check, "check the store for damage",
     "Checks that every page is well formed and that every pair lies on the\n"
     "page its key leads to, and prints what it finds.  Exit status 1 when the\n"
     "store is damaged.\n"
     "  --repair   remove stale copies: pairs on a page their key no longer\n"
     "             leads to, where the page it leads to holds the same key.\n"
     "             The only copy of a pair is never removed.\n"},
    {"stats", "STORE", 1, 1, kJson, cmd_stats, "print figures about the store",
     "Prints the number of pairs and pages, the bytes used and the fill factor,\n"
     "the directory's set bits and depth with the number of pages at each\n"
     "depth of the tree, and the largest pair.\n"
     "  --json     print the figures as one JSON object\n"},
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
  fputs("  -h, --help     show help (also: vorb help COMMAND)\n"
        "      --version  print the version\n\n"
        "Exit status: 0 success, 1 not found, check failed or other failure,\n"
        "2 usage error.  Put -- before a key that starts with '-'.\n",
        out);
}

void print_help(const Command &c) {
  printf("usage: vorb %s [OPTIONS] %s\n\n%s", c.name, c.operands, c.help);
  if (c.options & kForm) fputs(kFormHelp, stdout);
}

int usage_error(const std::string &message, const Command *c) {
  complain(message);
  if (c != nullptr)
    fprintf(stderr, "usage: vorb %s [OPTIONS] %s\n", c->name, c->operands);
  fprintf(stderr, "Try 'vorb --help' for more information.\n");
  return kUsage;
}

int finish(int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    complain(std::string("standard output: ") + strerror(errno));
    return kFailed;
  }
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  Options opt;
  unsigned given = 0;
  bool help = false, version = false, operands_only = false;
  std::vector<std::string> rest;  // the command word, then its operands
  for (const std::string &w : words) {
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
  if (given & ~c->options) {
    const char *which = (given & ~c->options & kForm)     ? "--hex/--escape"
                        : (given & ~c->options & kInsert) ? "--insert"
                        : (given & ~c->options & kJson)   ? "--json"
                                                          : "--repair";
    return usage_error(std::string(c->name) + ": option " + which + " does not apply", c);
  }
  Args args(rest.begin() + 1, rest.end());
  int n = static_cast<int>(args.size());
  if (n < c->min_args || n > c->max_args)
    return usage_error(std::string(c->name) + ": " +
                           (n < c->min_args ? "missing operand" : "too many operands"),
                       c);
  if (args[0].empty()) return usage_error(std::string(c->name) + ": empty store name", c);
  return finish(c->run(opt, args));
}
