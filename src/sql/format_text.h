// Message text with `{}` placeholders filled in order, for the refusal
// messages of binding and preparation. Arguments are text or integers; a
// placeholder without an argument is written as it stands.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvane::sql {

namespace format_detail {

inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
  requires(!std::is_same_v<T, char> && !std::is_same_v<T, bool>)
void append_arg(std::string& out, T v) {
  out.append(std::to_string(v));
}

}  // namespace format_detail

template <class... Args>
std::string format_text(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  size_t pos = 0;
  auto next = [&](const auto& arg) {
    size_t at = pattern.find("{}", pos);
    if (at == std::string_view::npos) return;
    out.append(pattern.substr(pos, at - pos));
    format_detail::append_arg(out, arg);
    pos = at + 2;
  };
  (next(args), ...);
  out.append(pattern.substr(pos));
  return out;
}

}  // namespace orvane::sql
