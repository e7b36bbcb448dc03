/*
 * Draws the start banner on first use and hands out the same string afterwards, building it row by
 * row because each output line crosses all four letters.
 */
#include "sys/banner.h"

#include <array>

namespace vask::sys {
namespace {

constexpr int kIndent = 14;
// Tied to the letter rows: two 3-column borders, a leading gap of 4 and four letters of 12 + 4
// columns give 6 + 4 + 64 = 74. Any other width would put the rules and blank rows out of line
// with the letter rows.
constexpr int kWidth = 74;

// The name in block letters, 12 columns each; the frame adds "===" on both sides.
constexpr std::array<std::string_view, 7> kV = {
    "==        ==", "==        ==", " ==      == ", " ==      == ",
    "  ==    ==  ", "   ==  ==   ", "    ====    "};
constexpr std::array<std::string_view, 7> kA = {
    "    ====    ", "  ==    ==  ", "==        ==", "============",
    "==        ==", "==        ==", "==        =="};
constexpr std::array<std::string_view, 7> kS = {
    " ========== ", "==          ", "==          ", " ========== ",
    "          ==", "          ==", " ========== "};
constexpr std::array<std::string_view, 7> kK = {
    "==      ==  ", "==    ==    ", "==  ==      ", "====        ",
    "==  ==      ", "==    ==    ", "==      ==  "};

std::string Build() {
  const std::string indent(kIndent, ' ');
  const std::string rule(kWidth, '=');
  const std::string gap(4, ' ');
  const std::string blankInner(kWidth - 6, ' ');
  std::string out = "\n";
  out += indent + rule + "\n";
  out += indent + "===" + blankInner + "===\n";
  for (size_t r = 0; r < kV.size(); ++r) {
    std::string inner = gap;
    for (const auto* letter : {&kV, &kA, &kS, &kK}) {
      inner.append((*letter)[r]);
      inner += gap;
    }
    out += indent + "===" + inner + "===\n";
  }
  out += indent + "===" + blankInner + "===\n";
  out += indent + rule + "\n";
  out += "\t";
  return out;
}

}  // namespace

const std::string& StartBanner() {
  // Initialised once even when several threads make the first call together; the returned
  // reference stays valid until static objects are destroyed at exit.
  static const std::string banner = Build();
  return banner;
}

}  // namespace vask::sys
