/*
 * Reads typed members of JSON records through one lookup, which gives null for a missing key or a
 * record that is no object, so the readers need a single check.
 */
#include "studio/account/json_fields.h"

#include "base/json_text.h"

#include <json/reader.h>

#include <cstring>
#include <string>

namespace account {
namespace {

const Json::Value* Find(const Json::Value& object, const char* key) {
  return object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
}

}  // namespace

bool ParseJson(const QByteArray& text, Json::Value* out) {
  return json_text::Parse(std::string_view(text.constData(), size_t(text.size())), out);
}

QString TextMember(const Json::Value& object, const char* key) {
  const Json::Value* v = Find(object, key);
  // Nothing is converted here: a number 5 reads as empty.
  return v && v->isString() ? QString::fromStdString(v->asString()) : QString();
}

bool IsTextMember(const Json::Value& object, const char* key) {
  const Json::Value* v = Find(object, key);
  return v && v->isString();
}

std::string ScalarMember(const Json::Value& object, const char* key) {
  const Json::Value* v = Find(object, key);
  // The kinds are tested first because asString throws on arrays and objects.
  if (v && (v->isString() || v->isIntegral() || v->isDouble() || v->isBool())) return v->asString();
  return {};
}

}  // namespace account
