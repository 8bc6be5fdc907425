// Formatting of the simulated scales' frames.
#include "scale_frames.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace test_support {

namespace {

// The weight as "%*.2f" without its sign, right-aligned in `width` characters.
std::string magnitude(double weight, int width, bool zero_pad) {
  char text[64];
  std::snprintf(text, sizeof text, zero_pad ? "%0*.2f" : "%*.2f", width, std::fabs(weight));
  return text;
}

}  // namespace

bool parse_frame_format(std::string_view text, FrameFormat& format) {
  if (text == "cas") {
    format = FrameFormat::Cas;
  } else if (text == "ricelake") {
    format = FrameFormat::RiceLake;
  } else if (text == "keli") {
    format = FrameFormat::Keli;
  } else if (text == "raw") {
    format = FrameFormat::Raw;
  } else {
    return false;
  }
  return true;
}

std::string make_frame(FrameFormat format, double weight, bool stable, std::string_view unit) {
  const bool negative = weight < 0;
  switch (format) {
    case FrameFormat::Cas:
      return std::string(stable ? "ST" : "US") + ",GS," + (negative ? "-" : "+") +
             magnitude(weight, 7, false) + std::string(unit) + "\r\n";
    case FrameFormat::RiceLake: {
      const char letter =
          unit.empty() ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
      std::string frame = "\x02";
      frame += negative ? '-' : ' ';
      frame += magnitude(weight, 7, false);
      frame += letter;
      frame += 'G';
      frame += stable ? ' ' : 'M';
      frame += "\r\n";
      return frame;
    }
    case FrameFormat::Keli: {
      // Seven characters, least significant first, the sign (if any) last. Appended, not
      // prepended: GCC's optimiser takes the prepending copy for an overlapping one.
      std::string field = "=";
      if (negative) field += '-';
      field += magnitude(weight, negative ? 6 : 7, true);
      std::reverse(field.begin() + 1, field.end());
      return field;
    }
    case FrameFormat::Raw:
      break;
  }
  return {};
}

}  // namespace test_support
