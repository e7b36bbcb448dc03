// The command line and the configuration file: Flag() turns a node's program
// arguments and its JSON file into the final Options before any package starts.
//
// These are free functions over a Node that is not yet shared with other
// threads; call them once, before Start().
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/options.h"

namespace vask::sys {

class Node;

// What main does after a successful Flag: start the node, or end the process
// with status 0 (help was asked for).
enum class FlagAction { kRun, kHelp };

// The kinds of option the parser knows.
enum class OptionKind { kText, kSwitch, kInt64, kInt, kTimeout };

struct OptionInfo {
  std::string name;  // without dashes
  OptionKind kind;
  std::string help;  // stored only: the usage printer never lists the options
};

// The 47 options in their order of definition.
std::vector<OptionInfo> OptionTable();

// The version and usage text printed on every start (ends with a line feed).
std::string UsageText();

// The whole start-up procedure for settings: parses `args` (the program's
// arguments after its own name), prints the usage text to `err`, scales the
// time-outs and the buffer size, reads the configuration file named by option
// `c` into node.Conf, clamps `zlv`, applies the file's overrides and sets the
// result as the node's options (node.SetOptions; they must not be frozen yet).
// A refused command line (an unknown option, a value that does not parse, or a
// size or limit -binsize, -buffer, -put, -get, -go not above 0) writes one
// error line naming the option and the usage text to `err` and fails with that
// line (main ends with status 2); the node's options stay as they were.
// -h/-help writes the usage and gives kHelp.
Result<FlagAction> Flag(Node& node, const std::vector<std::string>& args, std::ostream& err);

// Decodes a configuration file's content. Keys match without regard to case,
// unknown keys are ignored, a key of the wrong type is skipped alone; content
// that is no JSON object (invalid, null, ...) gives an empty record.
ConfBean ParseConf(std::string_view json);

// Reads and decodes the file at `path`. A missing, unreadable, oversized or
// malformed file gives an empty record and no message.
ConfBean parsec(const std::string& path);

// Lets the record override the options it names (the file beats the command line).
void ApplyConf(Options& opt, const ConfBean& conf);

// Helpers of the post-processing, exposed for tests: seconds to a duration and
// megabytes to bytes, both saturating at the int64 range instead of overflowing.
Duration SecondsToDuration(int64_t seconds);
int64_t MegabytesToBytes(int64_t mb);
// `zlv` above 9 becomes 9, below 0 becomes -1.
int ClampZlv(int zlv);

}  // namespace vask::sys
