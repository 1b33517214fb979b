// JSON text of any root type into a value: false, with the value null, when
// it is none. Header only, so its users link jsoncpp and base does not.
#pragma once

#include <json/reader.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace json_text {

inline bool Parse(std::string_view text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  bool ok = false;
  // The reader reports by its result; the catch is for limits (nesting
  // depth) that throw in some versions.
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception&) {
    ok = false;
  }
  *out = ok ? std::move(value) : Json::Value();
  return ok;
}

}  // namespace json_text
