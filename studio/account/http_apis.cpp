/*
 * Sends the account service's HTTP requests, one at a time per object, and reports how they end
 * through the Done signal. The public calls gather their fields and pass them, as a form,
 * multipart or JSON body, to SendRequest, which signs the request, starts it and arms the timeout.
 * Replies are collected in m_Pending under a size bound, then moved to m_RawReply and, except for
 * downloads, parsed into m_Reply before Done fires. Company key, secret and base address are
 * shared by the whole process, so SetCompany must run before the calls that use the company's
 * base. A call that returns false has started nothing and emits no Done.
 */
#include "studio/account/http_apis.h"

#include "sdk/api/ondral.h"
#include "studio/account/account_dialog.h"
#include "studio/account/json_fields.h"
#include "studio/account/window_placement.h"

#include <json/reader.h>
#include <json/writer.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QTimer>
#include <QUrlQuery>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <utility>

// Off unless enabled with QT_LOGGING_RULES: replies carry secrets and tokens,
// so only kind, code and message are ever written.
Q_LOGGING_CATEGORY(lcHttpApis, "castdesk.account.http", QtWarningMsg)

namespace {

// Process-wide: written only by SetCompany, never stored.
QString g_strAppKey;
QString g_strAppSecret;
// Empty until SetCompany runs; SendForm, UploadFile and Download refuse to start while the base
// they need is empty.
QString g_strApiBase;

// Compared with the server's number in VersionDecision. CheckVersion sends the same number as the
// literal text "112", so the two have to change together.
constexpr int kOwnVersion = 112;
// The service's JSON replies are small; an avatar is a picture.
constexpr qint64 kMaxReplyBytes = 4 << 20;
constexpr qint64 kMaxDownloadBytes = 5 << 20;
const char kFormatError[] = "返回数据格式错误";
const char kRequestFailed[] = "HTTP request failed";

// A variable that is set but blank counts as unset, because the value is trimmed before the test.
QString EnvOr(const char* name, const QString& fallback) {
  const QString value = qEnvironmentVariable(name).trimmed();
  return value.isEmpty() ? fallback : value;
}

QString AsBase(QString host) {
  if (!host.contains(QLatin1String("://"))) host.prepend(QLatin1String("http://"));
  while (host.endsWith('/')) host.chop(1);
  return host;
}

// Encodes names and values separately, so an '&' or '=' inside a value cannot split the form. For
// example os=0 and uid="a b" give "os=0&uid=a%20b"; an empty list gives an empty body.
QByteArray FormBody(const QList<QPair<QString, QString>>& items) {
  QByteArray body;
  for (const auto& [name, value] : items) {
    if (!body.isEmpty()) body += '&';
    body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
  }
  return body;
}

// Quoted names in a part header: CR, LF and '"' as in HTML forms.
QByteArray QuotedName(const QString& name) {
  QByteArray out;
  for (char c : name.toUtf8()) {
    if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else if (c == '"') out += "%22";
    else out += c;
  }
  return out;
}

// A missing or non-numeric value becomes 0. A reply code sent as the string "200" therefore reads
// as 0 and does not count as success.
int IntOf(const Json::Value& v) {
  if (v.isInt()) return v.asInt();
  return 0;
}

QString TextOf(const Json::Value& v) { return v.isString() ? QString::fromStdString(v.asString()) : QString(); }

// qrand after qsrand(seconds): the C runtime's generator over the second.
int NonceForSecond(qint64 seconds) {
  // Unsigned arithmetic wraps, as the generator requires, and the result lies in 0..32767. Second
  // 1 gives 214013 + 2531011 = 2745024, and shifted right by 16 that is 41. The same second gives
  // the same nonce.
  uint32_t seed = uint32_t(seconds);
  seed = seed * 214013u + 2531011u;
  return int((seed >> 16) & 0x7fff);
}

}  // namespace

namespace account {

// Shared by BuildMultipart, which writes it between the parts, and SendRequest, which announces it
// in Content-Type. The two must agree or the receiver cannot split the body.
const char kBoundary[] = "XbJzUbvUOm9EyCl_W0X68Sfy2l6YKbFOKVZ";

QString ApiHost() { return AsBase(EnvOr("CASTDESK_API_HOST", QStringLiteral("http://api.castdesk.invalid"))); }
QString WebHost() { return AsBase(EnvOr("CASTDESK_WEB_HOST", QStringLiteral("http://www.castdesk.invalid"))); }
QString CompanyScheme() {
  return EnvOr("CASTDESK_COMPANY_SCHEME", "http").compare("https", Qt::CaseInsensitive) == 0 ? "https" : "http";
}
// Accepts 1 to 3600 whole seconds, so the product in milliseconds stays well within int. Unset,
// unparsable or out-of-range values fall back to 30 seconds.
int RequestTimeoutMs() {
  bool ok = false;
  const int seconds = qEnvironmentVariable("CASTDESK_API_TIMEOUT_S").toInt(&ok);
  return ok && seconds > 0 && seconds <= 3600 ? seconds * 1000 : 30000;
}

bool IsWebUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

// Returns 1 for a newer server version, 2 for "already current" on a manual check, and 0 when
// there is nothing to show. With own version 112, "113" gives 1, while "112" gives 2 or 0
// depending on manualCheck. Text that is not a number converts to 0. serverVersion is written only
// once a version string has been found.
int VersionDecision(const Json::Value& reply, bool manualCheck, int ownVersion, int* serverVersion) {
  // find takes the key as begin and end pointers, hence the added key length, and returns null for
  // an absent member without inserting one.
  const Json::Value* data = reply.isObject() ? reply.find("data", "data" + 4) : nullptr;
  if (!data || !data->isObject()) return 0;
  const Json::Value* version = data->find("version", "version" + 7);
  if (!version || !version->isString()) return 0;
  const int server = QString::fromStdString(version->asString()).toInt();
  if (serverVersion) *serverVersion = server;
  if (server > ownVersion) return 1;
  return manualCheck ? 2 : 0;
}

// The item named fileField becomes the file part: its value is the file name and fileBytes the
// content. Other items become text parts, in list order. On failure *body is left untouched,
// because the result is assembled in a local first.
bool BuildMultipart(const QList<QPair<QString, QString>>& items, const QString& fileField,
                    const QByteArray& fileBytes, QByteArray* body) {
  const QByteArray boundary(kBoundary);
  QByteArray out;
  for (const auto& [name, value] : items) {
    out += "--" + boundary + "\r\n";
    if (name == fileField) {
      // Content holding the boundary could be taken for the end of its part, so the build is
      // refused instead.
      if (fileBytes.contains(boundary)) return false;
      out += "Content-Type: application/octet-stream\r\n";
      out += "Content-Disposition: form-data; name=\"" + QuotedName(name) + "\"; filename=\"" + QuotedName(value) +
             "\"\r\n\r\n";
      out += fileBytes + "\r\n";
    } else {
      const QByteArray bytes = value.toUtf8();
      if (bytes.contains(boundary)) return false;
      out += "Content-Type: text/plain; charset=UTF-8\r\n";
      out += "Content-Disposition: form-data; name=\"" + QuotedName(name) + "\"\r\n\r\n";
      out += bytes + "\r\n";
    }
  }
  out += "--" + boundary + "--\r\n";
  *body = out;
  return true;
}

}  // namespace account

CHttpApis::CHttpApis(QObject* receiver, const char* slot) : QObject(receiver) {
  m_net = new QNetworkAccessManager(this);
  // Redirects are not followed, so a 3xx answer arrives in on_http_done like any other reply.
  m_net->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  m_timer = new QTimer(this);
  m_timer->setSingleShot(true);
  connect(m_timer, &QTimer::timeout, this, &CHttpApis::on_timeout);
  // The slot's name is known only at run time, which calls for the string-based connect; its
  // parameters must fit (int, bool, const QString&). The receiver is also this object's parent and
  // so deletes it.
  if (receiver && slot) connect(this, SIGNAL(Done(int, bool, const QString&)), receiver, slot);
  m_bManualCheck = false;
}

// Abort detaches the reply first, so destruction during a running request emits no Done.
CHttpApis::~CHttpApis() { Abort(); }

// Affects every CHttpApis object's later requests. One already under way keeps the URL and
// signature it was started with.
void CHttpApis::SetCompany(const QString& domain, const QString& appKey, const QString& appSecret) {
  g_strAppKey = appKey;
  g_strAppSecret = appSecret;
  g_strApiBase = account::CompanyScheme() + "://" + domain;
  // The SDK's live client speaks to the web host with the same company.
  const std::u16string web = account::WebHost().toStdU16String();
  RecLive_SetCloudService(web.c_str(), appKey.toUtf8().constData(), appSecret.toUtf8().constData());
}

QString CHttpApis::ApiBase() { return g_strApiBase; }
QString CHttpApis::AppKey() { return g_strAppKey; }

bool CHttpApis::Register(const QString& account, const QString& password, const QString& nickname) {
  return SendForm(eApiRegister, g_strApiBase, "/api/verify/register",
                  {{"accounts", account}, {"nickname", nickname}, {"password", password}, {"os", "0"}}, true);
}

bool CHttpApis::Login(const QString& account, const QString& password) {
  // The form carries the SHA-1 of the password's UTF-8 bytes as 40 lower-case hex digits.
  const QString hashed = QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha1).toHex());
  return SendForm(eApiLogin, g_strApiBase, "/api/verify/login",
                  {{"accounts", account}, {"password", hashed}, {"os", "0"}}, true);
}

bool CHttpApis::CheckToken(const QString& token) {
  return SendForm(eApiCheckToken, g_strApiBase, "/api/verify/checktoken", {{"token", token}}, true);
}

bool CHttpApis::Logout(const QString& token) {
  return SendForm(eApiLogout, g_strApiBase, "/api/verify/logout", {{"token", token}}, true);
}

// Carries the token but no picture data; the picture itself goes out through UploadFile, to the
// address given there.
bool CHttpApis::UploadAvatar(const QString& token) {
  return SendForm(eApiUploadAvatar, g_strApiBase, "/api/user/uploadavatar", {{"token", token}}, true);
}

// Query items of the given URL are moved into the multipart body, followed by the token and the
// file. For ".../up?a=1" the parts are a, token and upfile, and the POST goes to ".../up". m_Url
// keeps the address with all items in its query, though that form is not what is sent.
bool CHttpApis::UploadFile(const QString& token, const QString& url, const QByteArray& bytes,
                           const QString& fileName) {
  if (g_strApiBase.isEmpty() || m_reply) return false;
  QUrl target(url);
  if (!account::IsWebUrl(target)) return false;
  Items items = QUrlQuery(target).queryItems(QUrl::FullyDecoded);
  items.append({"token", token});
  // This name must equal the fileField passed to BuildMultipart below; otherwise the file name
  // would go out as plain text and the bytes not at all.
  items.append({"upfile", fileName});
  QByteArray body;
  if (!account::BuildMultipart(items, "upfile", bytes, &body)) return false;
  QUrlQuery query;
  query.setQueryItems(items);
  m_Url = target;
  m_Url.setQuery(query);
  // A null string removes the query altogether, including the '?'.
  target.setQuery(QString());
  return SendRequest(eApiUploadFile, target, "POST", body, false);
}

// The URL is absolute, yet a company must still be set. The bytes end up unparsed in m_RawReply,
// under the larger download bound.
bool CHttpApis::Download(const QString& url) {
  if (g_strApiBase.isEmpty() || m_reply) return false;
  const QUrl target(url);
  if (!account::IsWebUrl(target)) return false;
  m_Url = target;
  return SendRequest(eApiDownload, target, "GET", QByteArray(), true);
}

bool CHttpApis::ModifyInfo(const QString& token, const QString& nickname, int sex, const QString& birthday,
                           const QString& citys, const QString& signature) {
  return SendForm(eApiModifyInfo, g_strApiBase, "/api/user/modifyinfo",
                  {{"token", token},
                   {"nickname", nickname},
                   {"sex", QString::number(sex)},
                   {"birthday", birthday},
                   {"citys", citys},
                   {"signature", signature}},
                  true);
}

bool CHttpApis::ModifyPassword(const QString& token, const QString& password) {
  return SendForm(eApiModifyPwd, g_strApiBase, "/api/user/modifypwd", {{"token", token}, {"password", password}},
                  true);
}

bool CHttpApis::GetCityList(int pid) {
  return SendForm(eApiGetCityList, g_strApiBase, "/api/open/getcitylist", {{"pid", QString::number(pid)}}, true);
}

// Uses ApiHost instead of the company base, so it does not depend on SetCompany having run. A
// refused start goes unreported, since nothing is returned.
void CHttpApis::CheckVersion() {
  SendForm(eApiVersionCheck, account::ApiHost(), "/api/open/versioncheck", {{"os", "0"}, {"version", "112"}}, true);
}

bool CHttpApis::GetCompanyList() {
  return SendForm(eApiGetCompanyList, account::ApiHost(), "/api/open/getcompanylist", {{"os", "0"}}, false);
}

bool CHttpApis::GetLiveId(const QString& uid, const QString& title) {
  // Tested before m_Url and m_JsonBody are touched, so a refused call leaves the running request's
  // fields alone.
  if (m_reply) return false;
  const QUrl target = QUrl::fromEncoded((account::WebHost() + "/api/live/getliveid").toUtf8(), QUrl::StrictMode);
  if (!account::IsWebUrl(target)) return false;
  m_Url = target;
  m_JsonBody = Json::Value(Json::objectValue);
  m_JsonBody["uid"] = uid.toStdString();
  m_JsonBody["title"] = title.toStdString();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  const std::string text = Json::writeString(writer, m_JsonBody);
  return SendRequest(eApiGetLiveId, target, "POST", QByteArray::fromStdString(text), false);
}

bool CHttpApis::GetLiveList(const QString& uid) {
  return SendForm(eApiGetLiveList, g_strApiBase, "/api/live/getlist",
                  {{"os", "0"}, {"appkey", g_strAppKey}, {"uid", uid}}, true);
}

bool CHttpApis::GetUserInfo(const QString& uid) {
  return SendForm(eApiGetUserInfo, g_strApiBase, "/api/user//getuserinfo", {{"uid", uid}}, true);
}

bool CHttpApis::GetAuth(const QString& uid) {
  return SendForm(eApiGetAuth, g_strApiBase, "/api/user/getauth", {{"uid", uid}}, true);
}

bool CHttpApis::GetMarkList() { return SendForm(eApiGetMarkList, g_strApiBase, "/api/mark/getmarklist", {}, true); }

bool CHttpApis::SaveMark(const QString& uid, const QString& mid) {
  return SendForm(eApiSaveMark, g_strApiBase, "/api/mark/savemark", {{"uid", uid}, {"mid", mid}}, true);
}

// Refuses to start without a base or while another request is running. With os=0, a GET goes to
// "path?os=0" and repeats "os=0" in its body; a POST goes to the bare path, although m_Url still
// records the query.
bool CHttpApis::SendForm(int kind, const QString& base, const QString& path, const Items& items, bool post) {
  if (base.isEmpty() || m_reply) return false;
  QUrl target = QUrl::fromEncoded((base + path).toUtf8(), QUrl::StrictMode);
  // A base with its own query or fragment is rejected, because setQuery below would replace that
  // query.
  if (!account::IsWebUrl(target) || target.hasQuery() || target.hasFragment()) return false;
  const QByteArray form = FormBody(items);
  m_Url = target;
  if (!form.isEmpty()) m_Url.setQuery(QString::fromLatin1(form), QUrl::StrictMode);
  // POST carries the form in its body only; GET in both the query and the body.
  return SendRequest(kind, post ? target : m_Url, post ? "POST" : "GET", form, true);
}

bool CHttpApis::SendRequest(int kind, const QUrl& url, const QByteArray& verb, const QByteArray& body, bool form) {
  if (m_reply) return false;
  m_nKind = kind;
  // Stays false until a complete HTTP reply is in, which separates a refusal by the service from a
  // transport failure, timeout or oversized reply.
  m_bAnswered = false;

  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

  const qint64 seconds = QDateTime::currentMSecsSinceEpoch() / 1000;
  const QByteArray nonce = QByteArray::number(NonceForSecond(seconds));
  const QByteArray timestamp = QByteArray::number(seconds);
  // The signature is the hex SHA-1 of secret, nonce and timestamp, joined in that order. Second 1
  // would hash the secret followed by "41" and "1". Nonce and timestamp must be the same bytes as
  // in the headers, or the receiver cannot recompute it.
  QCryptographicHash digest(QCryptographicHash::Sha1);
  // The cut to 32 counts characters before the UTF-8 conversion; a shorter secret is used whole.
  digest.addData(g_strAppSecret.left(32).toUtf8());
  digest.addData(nonce);
  digest.addData(timestamp);
  request.setRawHeader("Appkey", g_strAppKey.toUtf8());
  request.setRawHeader("Nonce", nonce);
  request.setRawHeader("Timestamp", timestamp);
  request.setRawHeader("Signature", digest.result().toHex());

  if (kind == eApiUploadFile) {
    request.setRawHeader("Connection", "Close");
    request.setRawHeader("Accept", "*/*");
    request.setRawHeader("Content-Type", QByteArray("multipart/form-data; boundary=") + account::kBoundary);
  } else if (form) {
    request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");
  }

  // get(request) carries no body, so a GET that repeats its form there has to go through
  // sendCustomRequest.
  if (verb == "GET" && body.isEmpty())
    m_reply = m_net->get(request);
  else
    m_reply = m_net->sendCustomRequest(request, verb, body);
  // Qt's network thread reads no further ahead than the bound, or a flood
  // fills memory before the first readyRead is seen here. That thread takes
  // the size only once the request has started there, and a request with a
  // body starts on the loop's next turn: the size is set again right after
  // that turn, before a byte of the answer can come.
  const qint64 readBuffer = MaxReplyBytes(m_nKind) + 1;
  m_reply->setReadBufferSize(readBuffer);
  // The reply is both the captured pointer and the call's context object, so Qt drops the queued
  // call if the reply is deleted first. m_reply itself may point elsewhere by then.
  QNetworkReply* started = m_reply;
  QMetaObject::invokeMethod(
      started, [started, readBuffer] { started->setReadBufferSize(readBuffer); }, Qt::QueuedConnection);
  m_Pending.clear();
  // Also runs on_http_data when the headers arrive, so an announced length over the bound ends the
  // request before its body is read.
  connect(m_reply, &QNetworkReply::metaDataChanged, this, &CHttpApis::on_http_data);
  connect(m_reply, &QNetworkReply::readyRead, this, &CHttpApis::on_http_data);
  connect(m_reply, &QNetworkReply::finished, this, &CHttpApis::on_http_done);
  // Limits the request as a whole: arriving data does not restart the timer.
  m_timer->start(account::RequestTimeoutMs());
  return true;
}

void CHttpApis::Abort() {
  m_timer->stop();
  m_Pending.clear();
  if (!m_reply) return;
  QNetworkReply* reply = m_reply;
  // Cleared and disconnected before abort(), which emits finished at once and would otherwise run
  // on_http_done for a cancelled request. Abort itself emits no Done; callers that owe one call
  // Finish. Deletion is deferred because on_http_data gets here from within the reply's own
  // signal.
  m_reply = nullptr;
  reply->disconnect(this);
  reply->abort();
  reply->deleteLater();
}

void CHttpApis::Reset() {
  Abort();
  m_Url.clear();
}

qint64 CHttpApis::MaxReplyBytes(int kind) { return kind == eApiDownload ? kMaxDownloadBytes : kMaxReplyBytes; }

// Takes the body as it arrives, so no more than the bound is ever held: a
// longer reply (announced or sent) ends as a failed request.
void CHttpApis::on_http_data() {
  QNetworkReply* reply = m_reply;
  // Ignores signals from a reply that is no longer the current one.
  if (!reply || reply != sender()) return;
  const qint64 limit = MaxReplyBytes(m_nKind);
  const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
  bool tooLong = announced.isValid() && announced.toLongLong() > limit;
  if (!tooLong) {
    // Leaves room for one byte past the limit, which is what reveals an overlong reply. With a
    // limit of 4194304 and 4194300 bytes held, room is 5; taking all 5 gives 4194305 and ends the
    // request. This count also covers replies that announce no length.
    const qint64 room = limit + 1 - m_Pending.size();
    const qint64 ready = std::min(room, reply->bytesAvailable());
    if (ready > 0) m_Pending += reply->read(ready);
    tooLong = m_Pending.size() > limit;
  }
  if (!tooLong) return;
  const int kind = m_nKind;
  Abort();
  m_Pending.clear();
  m_Pending.squeeze();
  qCDebug(lcHttpApis) << "kind" << kind << "reply longer than" << limit << "bytes";
  Finish(kind, false, kRequestFailed);
}

void CHttpApis::on_timeout() {
  if (!m_reply) return;
  const int kind = m_nKind;
  Abort();
  qCDebug(lcHttpApis) << "kind" << kind << "timed out";
  Finish(kind, false, kRequestFailed);
}

void CHttpApis::on_http_done() {
  QNetworkReply* reply = m_reply;
  if (!reply || reply != sender()) return;
  // Cleared before Finish so that a slot on Done can start the next request on this object;
  // SendForm and the others refuse while m_reply is set.
  m_reply = nullptr;
  m_timer->stop();
  reply->deleteLater();
  // Copied because the version box below runs its own event loop, in which a new request could
  // change m_nKind.
  const int kind = m_nKind;

  // Any HTTP answer counts as a reply, whatever its status; only transport
  // failures are errors.
  if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    m_Pending.clear();
    QString message = kRequestFailed;
    if (reply->error() == QNetworkReply::HostNotFoundError)
      message = QString("Host %1 not found").arg(reply->url().host());
    qCDebug(lcHttpApis) << "kind" << kind << "failed:" << reply->error();
    Finish(kind, false, message);
    return;
  }

  // Collects what the last readyRead did not deliver, again up to one byte past the limit. Bytes
  // still waiting after that also mean the reply is too long.
  m_Pending += reply->read(std::min(MaxReplyBytes(kind) + 1 - m_Pending.size(), reply->bytesAvailable()));
  if (m_Pending.size() > MaxReplyBytes(kind) || reply->bytesAvailable() > 0) {
    m_Pending.clear();
    qCDebug(lcHttpApis) << "kind" << kind << "reply too long";
    Finish(kind, false, kRequestFailed);
    return;
  }
  m_RawReply = std::exchange(m_Pending, QByteArray());
  m_bAnswered = true;
  if (kind == eApiDownload) {
    qCDebug(lcHttpApis) << "kind" << kind << "bytes" << m_RawReply.size();
    Finish(kind, true, QString());
    return;
  }

  bool ok = false;
  QString message = kFormatError;
  if (!account::ParseJson(m_RawReply, &m_Reply)) {
    // An upload target need not answer in JSON: any such reply counts as success here.
    if (kind == eApiUploadFile) ok = true, message.clear();
    qCDebug(lcHttpApis) << "kind" << kind << "reply is not JSON";
  } else if (m_Reply.isObject()) {
    // Indexing with a string needs an object, hence the isObject test above. A missing code reads
    // as 0 and so fails, and a missing message leaves the text empty, so Done can report failure
    // with no message.
    const int code = IntOf(m_Reply["code"]);
    message = TextOf(m_Reply["message"]);
    qCDebug(lcHttpApis) << "kind" << kind << "code" << code << "message" << message;
    // Authorisation has three accepted codes; the receiver can still tell them apart through
    // m_Reply.
    if (kind == eApiGetAuth) {
      if (code == 200 || code == 202 || code == 203) ok = true, message.clear();
    } else if (code == 200) {
      ok = true;
      message.clear();
      if (kind == eApiVersionCheck) {
        int server = 0;
        const int decision = account::VersionDecision(m_Reply, m_bManualCheck, kOwnVersion, &server);
        // Reset before the box opens, so a later automatic check that finds nothing new stays
        // silent.
        if (decision == 2) m_bManualCheck = false;
        // The box is modal, so Done for this request is emitted after the user has closed it.
        if (decision != 0)
          ShowVersionBox(decision, server, TextOf(m_Reply["data"].isObject() ? m_Reply["data"]["downurl"] : Json::Value()));
      }
    }
  } else {
    qCDebug(lcHttpApis) << "kind" << kind << "reply is not an object";
  }
  Finish(kind, ok, message);
}

void CHttpApis::ShowVersionBox(int decision, int serverVersion, const QString& downUrl) {
  // Without a QApplication no widget may be created, so a process with just a core application
  // skips the box and still gets its Done.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  if (decision == 1) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8("更新"),
                    QString::fromUtf8("检测到新版本，是否更新？ 网上版本号：%1").arg(serverVersion),
                    QMessageBox::Ok | QMessageBox::Cancel, m_pOwner);
    box.button(QMessageBox::Ok)->setText(QString::fromUtf8("确 定"));
    box.button(QMessageBox::Cancel)->setText(QString::fromUtf8("取 消"));
    box.setWindowFlags(box.windowFlags() | Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    PlaceBox(&box);
    if (box.exec() == QMessageBox::Ok) {
      const QUrl url(downUrl);
      // The link comes from the server's reply and is opened only as an http or https address with
      // a host. The owner window closes on OK whether or not a page was opened.
      if (account::IsWebUrl(url)) QDesktopServices::openUrl(url);
      if (m_pOwner) m_pOwner->close();
    }
  } else {
    account::ShowBox(m_pOwner, QMessageBox::Warning, QString::fromUtf8("更新"),
                     QString::fromUtf8("为最新版本，不需要更新。"));
  }
}

// The one place that emits Done. Callers touch no member after it, which should stay so, since a
// slot may already have started another request.
void CHttpApis::Finish(int kind, bool ok, const QString& message) { emit Done(kind, ok, message); }
