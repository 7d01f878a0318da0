#pragma once

// The option tables: for each program that only reads, the options known to be harmless for it,
// spelled as the program's own option parser accepts them. A command keeps its read-only
// classification only when every option it is given is found here; anything else (an option
// that writes or runs a program, or one this table does not know) makes it unknown.
//
// Shared between classify.cpp, risk_table.cpp, option_rows.cpp and their tests.

#include <string>
#include <string_view>
#include <vector>

namespace tidewell::policy {

// How a program reads its options.
enum class OptionStyle {
  Gnu,         // getopt_long: grouped short options, attached values, unique abbreviations of long
               // options, "--" ends the options, options and operands in any order
  WholeWords,  // whole words matched exactly ("-name x", "-noout"), as find and openssl read them
  Data,        // every argument is data (echo, test): nothing is an option that could write
};

// One program's row. Short options use getopt's notation: a letter alone takes no value, a
// letter followed by ":" takes one (the rest of the group, or the next argument), by "::" an
// optional one (only the rest of the group). Long options (and, for Words, every option word)
// are space-separated names without the leading dashes: "name" takes no value, "name=" takes one
// (after "=" or as the next argument), "name?" an optional one (only after "="), "!name" is known
// to write or run a program (never harmless; listed so that an abbreviation of it is refused).
struct OptionRow {
  std::string_view program;  // "sort", or a program and its verb: "git log"
  std::string_view shorts;
  std::string_view longs;
  // The options whose value is a file the program writes (space-separated, as "-o" or "--output").
  // Given with a separate value they add the risk "write", so that the Guard checks that word as
  // a target; given with an attached value (-oFILE, --output=FILE) the command is unknown.
  std::string_view writes = {};
  // More operands than this are outputs (uniq IN OUT, xxd IN OUT): "write"; -1 for no limit.
  int maxOperands = -1;
  OptionStyle style = OptionStyle::Gnu;
  bool numbers = false;        // -NUM is an option too (head -20, tail -5)
  bool stopAtOperand = false;  // options end at the first operand (a verb follows)
};

// What the options of one command are, read through its row.
struct ParsedArgs {
  bool known = true;    // every option is in the row and harmless
  bool writes = false;  // an option of the row's writes was given with a separate value
  std::vector<std::string_view> operands;
  // The options given, each as the row names it: "-x" for a short option, "--name" for a long
  // one (also when abbreviated), "-name" for a Words option.
  std::vector<std::string_view> options;
  // The value of each of options (empty for an option without one), in the same order.
  std::vector<std::string_view> values;
  // The index in args of the first argument not read as an option or its value when the row
  // stops at operands (the verb); args.size() when there is none.
  size_t rest = 0;

  bool has(std::string_view option) const;
  // The values given to option, in order.
  std::vector<std::string_view> valuesOf(std::string_view option) const;
};

// The row of program (or of "program verb"); null when the program has none.
const OptionRow* optionRow(std::string_view program);

// Reads args through row into out (cleared first). Linear in the size of args times the number
// of long options of the row; allocates only the result vectors.
void parseArgs(const OptionRow& row, const std::vector<std::string>& args, ParsedArgs& out);

// Every row, in table order (for the tests).
const std::vector<OptionRow>& optionRows();

}  // namespace tidewell::policy
