/*
 * Holds what is known about one account from the press of the login button to sign-out, and asks
 * the service whether it may broadcast. The expected order is a company list, ChooseCompany,
 * BeginSignIn, TakeLoginReply, then TakeTokenCheck: each step writes members the next one reads,
 * and Save files the account under the company chosen earlier. TakeUserInfo and SetAvatar later
 * refresh the same "inf" record. Live requests run on a separate client created on demand, whose
 * answers pass through OnLiveReply to the callbacks.
 */
#include "studio/account/account_session.h"

#include <algorithm>
#include <cstring>

#include "sdk/api/ondral.h"
#include "studio/account/http_apis.h"
#include "studio/account/json_fields.h"

namespace account {
namespace {

QString DataFolder() {
  const char16_t* dir = Ondral_DefaultDir(0);
  return dir ? QString::fromUtf16(dir) : QString();
}

// A decimal number in a text, 0 when it is no number.
int Decimal(const Json::Value& v) { return v.isString() ? QString::fromStdString(v.asString()).toInt() : 0; }

// Static, so that CompanyContact can return a reference that outlives the call.
const Json::Value& NullValue() {
  static const Json::Value null;
  return null;
}

}  // namespace

// m_ownStore is declared before m_Users, so the store already exists when its raw pointer is
// handed over here, and it is destroyed after m_Users.
AccountSession::AccountSession(SecretStore* store, const QString& folder)
    : m_ownStore(store ? nullptr : new SecretStore),
      m_Users(folder.isEmpty() ? DataFolder() : folder, store ? store : m_ownStore.get()) {}

// Defined here because the header only forward-declares CHttpApis, and deleting through the
// unique_ptr needs the full type.
AccountSession::~AccountSession() = default;

// "token" and "anchor" are answered from the members, so equally named fields of the record are
// not consulted. find() takes the key's begin and end and, unlike a non-const operator[], adds
// nothing to the account.
QByteArray AccountSession::UserValue(const QByteArray& key) const {
  if (key == "token") return m_token;
  if (key == "anchor") return QByteArray::number(m_nLoginAnchor);
  const Json::Value* inf = m_CurrentAccount.find("inf", "inf" + 3);
  return inf ? QByteArray::fromStdString(ScalarMember(*inf, key.constData())) : QByteArray();
}

// With appnames "a1", 5 and "a3", a search for "a3" gives -1, because the walk ends at the number.
int AccountSession::FindCompany(const QString& companyId) const {
  if (!m_CompanyList.isArray()) return -1;
  for (Json::ArrayIndex i = 0; i < m_CompanyList.size() && IsTextMember(m_CompanyList[i], "appname"); ++i) {
    if (TextMember(m_CompanyList[i], "appname") == companyId || TextMember(m_CompanyList[i], "companyname") == companyId)
      return int(i);
  }
  return -1;
}

bool AccountSession::HasCompanyList() const {
  return m_CompanyList.isArray() && !m_CompanyList.empty() && IsTextMember(m_CompanyList[0], "appname");
}

void AccountSession::TakeCompanyList(const Json::Value& data) {
  if (data.isArray() && !data.empty() && IsTextMember(data[0], "companyname")) m_CompanyList = data;
}

// The index must be one FindCompany returned. The returned reference points into m_CompanyList and
// lasts only until that list is replaced.
const Json::Value& AccountSession::ChooseCompany(int index) {
  const Json::Value& company = m_CompanyList[Json::ArrayIndex(index)];
  m_nCompanyIndex = index;
  m_strAppName = TextMember(company, "appname");
  m_strCompanyName = TextMember(company, "companyname");
  return company;
}

const Json::Value& AccountSession::CompanyContact(bool chosen) const {
  if (!m_CompanyList.isArray() || m_CompanyList.empty()) return NullValue();
  const Json::ArrayIndex index = chosen ? Json::ArrayIndex(std::max(0, m_nCompanyIndex)) : 0;
  if (index >= m_CompanyList.size()) return NullValue();
  const Json::Value& company = m_CompanyList[index];
  const Json::Value* contact = company.isObject() ? company.find("contact", "contact" + 7) : nullptr;
  return contact ? *contact : NullValue();
}

// The fresh object also drops the previous account's "inf". Auto-login needs a saved password:
// autoLogin true with savePassword false stores false.
void AccountSession::BeginSignIn(const QString& id, const QString& password, bool savePassword, bool autoLogin) {
  m_token.clear();
  m_nLoginAnchor = 0;
  m_CurrentAccount = Json::Value(Json::objectValue);
  m_CurrentAccount["id"] = id.toStdString();
  m_CurrentAccount["spw"] = savePassword;
  m_CurrentAccount["pw"] = savePassword ? password.toStdString() : std::string();
  UsersDoc()["autologin"] = savePassword && autoLogin;
}

void AccountSession::TakeLoginReply(const Json::Value& data, const QString& companyId, const QString& id) {
  if (IsTextMember(data, "logintoken")) m_token = TextMember(data, "logintoken").toUtf8();
  // Only text counts: "1" gives 1, while a JSON number leaves the 0 set by BeginSignIn.
  if (data.isObject() && data["anchor"].isString()) m_nLoginAnchor = Decimal(data["anchor"]);
  if (FindCompany(companyId) >= 0) {
    Json::Value& users = UsersDoc()["users"];
    if (users.isArray()) {
      for (Json::Value& group : users) {
        if (!IsTextMember(group, "companyname") || TextMember(group, "companyname") != companyId) continue;
        Json::Value& list = group["ListOfUsers"];
        if (!list.isArray()) continue;
        // The entries to keep are copied to a new array, so nothing is removed from the list being
        // walked.
        Json::Value kept(Json::arrayValue);
        for (const Json::Value& entry : list)
          if (TextMember(entry, "id") != id) kept.append(entry);
        list = kept;
      }
    }
  }
  m_nAnchor = m_nLoginAnchor;
}

// ChooseCompany must have run, since Save files the account under the company name and appname it
// stored. The record and the last selection are set first so that they are part of what is
// written.
void AccountSession::TakeTokenCheck(const Json::Value& data, const QString& companyId) {
  m_CurrentAccount["inf"] = data;
  UsersDoc()["last"] = TextMember(m_CurrentAccount, "id").toStdString();
  UsersDoc()["lastAppname"] = companyId.toStdString();
  Save();
}

// Changes memory only; the file is written at the next Save.
bool AccountSession::TakeUserInfo(const Json::Value& data, const QString& companyId) {
  if (!IsTextMember(data, "uid")) return false;
  Json::Value& inf = Inf();
  if (!inf.isObject()) inf = Json::Value(Json::objectValue);
  // A member that is missing or null becomes empty text and so replaces the earlier value.
  for (const char* key : {"nickname", "birthday", "address", "sex", "avatar", "signature"}) {
    const Json::Value& v = data[key];
    // Members that are not text arrive as their decimal text.
    inf[key] = v.isString() ? v.asString() : (v.isIntegral() ? v.asString() : std::string());
  }
  UsersDoc()["lastAppname"] = companyId.toStdString();
  // Only the current flag moves; UserValue("anchor") goes on giving the login reply's.
  if (data["anchor"].isString()) m_nAnchor = Decimal(data["anchor"]);
  return true;
}

// The URL goes into the record before StoreAvatar, because the cached picture is named after it.
void AccountSession::SetAvatar(const QString& url, const QByteArray& bytes) {
  Json::Value& inf = Inf();
  if (!inf.isObject()) inf = Json::Value(Json::objectValue);
  inf["avatar"] = url.toStdString();
  m_Users.StoreAvatar(inf, bytes);
  Save();
}

// All three times are overwritten: one that is missing or no int becomes 0.
void ReadAuthorityPlan(const Json::Value& reply, LiveAuthority& record) {
  const Json::Value* data = reply.isObject() ? reply.find("data", "data" + 4) : nullptr;
  auto seconds = [data](const char* key) {
    const Json::Value* value = data && data->isObject() ? data->find(key, key + std::strlen(key)) : nullptr;
    return value && value->isInt() ? value->asInt() : 0;
  };
  record.beginTime = seconds("begintime");
  record.spanTime = seconds("spantime");
  record.endTime = seconds("endtime");
}

void AccountSession::SignOut() {
  m_token.clear();
  m_nLoginAnchor = 0;
}

// An answer without an int code gives code 0. Without readPlan the times of the previous plan
// stay.
void AccountSession::TakeAuthorityAnswer(const Json::Value& reply, bool readPlan) {
  if (!reply.isObject()) return;
  const Json::Value& code = reply["code"];
  m_Authority.code = code.isInt() ? code.asInt() : 0;
  m_Authority.message = TextMember(reply, "message");
  if (readPlan) ReadAuthorityPlan(reply, m_Authority);
}

// The connection is made once, together with the client. Capturing this is sound because the
// session owns the client and cannot be copied.
CHttpApis& AccountSession::LiveClient() {
  if (!m_pLiveClient) {
    m_pLiveClient = std::make_unique<CHttpApis>(nullptr, nullptr);
    QObject::connect(m_pLiveClient.get(), &CHttpApis::Done,
                     [this](int kind, bool ok, const QString& message) { OnLiveReply(kind, ok, message); });
  }
  return *m_pLiveClient;
}

bool AccountSession::SendGetAuth(const QString& uid) { return LiveClient().GetAuth(uid); }

bool AccountSession::SaveMark(const QString& uid, const QString& ids) { return LiveClient().SaveMark(uid, ids); }

// Creates no client just to abort it.
void AccountSession::AbortLiveRequest() {
  if (m_pLiveClient) m_pLiveClient->Abort();
}

void AccountSession::OnLiveReply(int kind, bool ok, const QString& message) {
  bool waited = false;
  if (kind == eApiGetAuth) {
    // Asked before done() runs, as that callback may change what the console waits for. Other
    // kinds report waited as false.
    waited = m_LiveRequests.waits && m_LiveRequests.waits();
    // A reply that never came leaves the record as it was.
    if (m_pLiveClient->Answered()) TakeAuthorityAnswer(m_pLiveClient->GetReply(), ok && waited);
  }
  if (m_LiveRequests.done) m_LiveRequests.done(kind, ok, waited, message);
}

}  // namespace account
