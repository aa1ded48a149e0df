// Byte strings written as spaced hexadecimal ("61 62 00"), the form the
// byte examples of the stored formats are given in.
#pragma once

#include <string>
#include <string_view>

#include "types/value.h"

namespace orvane::testing {

// "61 62 00" -> the three bytes; "" -> none. Either letter case.
inline Bytes hex(std::string_view spaced) {
  Bytes out;
  for (size_t i = 0; i + 1 < spaced.size(); i += 3) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(spaced.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The bytes as lower-case spaced hexadecimal.
inline std::string to_hex(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(kDigits[b[i] >> 4]);
    s.push_back(kDigits[b[i] & 15]);
  }
  return s;
}

}  // namespace orvane::testing
