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

#include "sys/options.h"

namespace vask::sys {

class Node;

// What main does after Flag: go on, or end the process with `status`
// (0 after -h/-help, 2 after a refused command line).
struct FlagResult {
  enum Action { kRun, kExit };
  Action action = kRun;
  int status = 0;
};

// The kinds of option the parser knows.
enum class OptionKind { kText, kSwitch, kInt64, kInt, kTimeout };

struct OptionInfo {
  std::string name;  // without dashes
  OptionKind kind;
  std::string help;  // stored only: the usage printer never lists the options
};

// The 46 options in their order of definition.
std::vector<OptionInfo> OptionTable();

// The version and usage text printed on every start (ends with a line feed).
std::string UsageText();

// The whole start-up procedure for settings: parses `args` (the program's
// arguments after its own name) into node.opt, prints the usage text to `err`,
// scales the time-outs and the buffer size, reads the configuration file named by
// option `c` into node.Conf, clamps `zlv` and applies the file's overrides.
// A refused command line writes one error line naming the option and the usage
// text to `err` and asks for status 2; -h/-help writes the usage and asks for 0.
FlagResult Flag(Node& node, const std::vector<std::string>& args, std::ostream& err);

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
