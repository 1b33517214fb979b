// Members of the service's JSON records as the account code reads them: a
// missing member, or one in a record that is no object, reads as empty.
#pragma once

#include <json/value.h>

#include <QByteArray>
#include <QString>

#include <string>

namespace account {

// Parses JSON text of any root type; false, with out null, when it is none.
bool ParseJson(const QByteArray& text, Json::Value* out);

// A text member's text; empty when the member is no text.
QString TextMember(const Json::Value& object, const char* key);
bool IsTextMember(const Json::Value& object, const char* key);
// A text, number or bool member as text (numbers as the JSON library writes
// them); empty for anything else.
std::string ScalarMember(const Json::Value& object, const char* key);
inline QString ScalarText(const Json::Value& object, const char* key) {
  return QString::fromStdString(ScalarMember(object, key));
}

}  // namespace account
