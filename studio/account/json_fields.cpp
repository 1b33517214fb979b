#include "studio/account/json_fields.h"

#include <json/reader.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace account {
namespace {

const Json::Value* Find(const Json::Value& object, const char* key) {
  return object.isObject() ? object.find(key, key + std::strlen(key)) : nullptr;
}

}  // namespace

bool ParseJson(const QByteArray& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  bool ok = false;
  // The reader reports by its result; the catch is for limits (nesting
  // depth) that throw in some versions.
  try {
    ok = reader->parse(text.constData(), text.constData() + text.size(), &value, &errors);
  } catch (const std::exception&) {
    ok = false;
  }
  *out = ok ? std::move(value) : Json::Value();
  return ok;
}

QString TextMember(const Json::Value& object, const char* key) {
  const Json::Value* v = Find(object, key);
  return v && v->isString() ? QString::fromStdString(v->asString()) : QString();
}

bool IsTextMember(const Json::Value& object, const char* key) {
  const Json::Value* v = Find(object, key);
  return v && v->isString();
}

std::string ScalarMember(const Json::Value& object, const char* key) {
  const Json::Value* v = Find(object, key);
  if (v && (v->isString() || v->isIntegral() || v->isDouble() || v->isBool())) return v->asString();
  return {};
}

}  // namespace account
