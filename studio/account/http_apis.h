// CHttpApis: the client through which the program speaks to the operator's
// web API. One request in flight per client; the outcome comes back as
// Done(kind, ok, message) and the receiver reads the parsed reply.
#pragma once

#include <json/value.h>

#include "studio/account/live_authority.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QWidget;

enum EHttpApiType {
  eApiRegister = 0,
  eApiLogin,
  eApiCheckToken,
  eApiLogout,
  eApiUploadAvatar,
  eApiUploadFile,
  eApiDownload,
  eApiModifyInfo,
  eApiModifyPwd,
  eApiGetCityList,
  eApiVersionCheck,
  eApiGetCompanyList,
  eApiGetLiveId,
  eApiGetLiveList,
  eApiGetUserInfo,
  eApiGetAuth,
  eApiGetMarkList,
  eApiSaveMark,
};

namespace account {

// Settings read from the environment at each use.
QString ApiHost();            // CASTDESK_API_HOST: company list, version check
QString WebHost();            // CASTDESK_WEB_HOST: kind 12
QString CompanyScheme();      // CASTDESK_COMPANY_SCHEME: "http" (default) or "https"
int RequestTimeoutMs();       // CASTDESK_API_TIMEOUT_S, 30 s by default

// Server-given URLs are followed only with these schemes and a host.
bool IsWebUrl(const QUrl& url);

// The version answer: 1 offer the update, 2 report "up to date" (manual
// check), 0 show nothing.
int VersionDecision(const Json::Value& reply, bool manualCheck, int ownVersion, int* serverVersion);

// Multipart body of an upload; false when a value or the file holds the
// boundary (the body could not be read back as sent).
bool BuildMultipart(const QList<QPair<QString, QString>>& items, const QString& fileField,
                    const QByteArray& fileBytes, QByteArray* body);
extern const char kBoundary[];

}  // namespace account

class CHttpApis : public QObject {
  Q_OBJECT
 public:
  CHttpApis(QObject* receiver, const char* slot);
  ~CHttpApis() override;

  bool Register(const QString& account, const QString& password, const QString& nickname);
  bool Login(const QString& account, const QString& password);
  bool CheckToken(const QString& token);
  bool Logout(const QString& token);
  bool UploadAvatar(const QString& token);
  bool UploadFile(const QString& token, const QString& url, const QByteArray& bytes, const QString& fileName);
  bool Download(const QString& url);
  bool ModifyInfo(const QString& token, const QString& nickname, int sex, const QString& birthday,
                  const QString& citys, const QString& signature);
  bool ModifyPassword(const QString& token, const QString& password);
  bool GetCityList(int pid);
  void CheckVersion();
  bool GetCompanyList();
  bool GetLiveId(const QString& uid, const QString& title);
  bool GetLiveList(const QString& uid);
  bool GetUserInfo(const QString& uid);
  bool GetAuth(const QString& uid);
  bool GetMarkList();
  bool SaveMark(const QString& uid, const QString& mid);

  static void SetCompany(const QString& domain, const QString& appKey, const QString& appSecret);
  static QString ApiBase();
  static QString AppKey();

  void Abort();
  void Reset();
  const QByteArray& GetRawReply() const { return m_RawReply; }
  const Json::Value& GetReply() const { return m_Reply; }
  // The last request's reply arrived whole: GetReply and GetRawReply hold it.
  bool Answered() const { return m_bAnswered; }

  bool m_bManualCheck = false;
  QWidget* m_pOwner = nullptr;

 signals:
  void Done(int kind, bool ok, const QString& message);

 private slots:
  void on_http_done();
  void on_http_data();
  void on_timeout();

 private:
  using Items = QList<QPair<QString, QString>>;
  // Replies longer than this fail as a transport error would.
  static qint64 MaxReplyBytes(int kind);
  bool SendForm(int kind, const QString& base, const QString& path, const Items& items, bool post);
  bool SendRequest(int kind, const QUrl& url, const QByteArray& verb, const QByteArray& body, bool form);
  void ShowVersionBox(int decision, int serverVersion, const QString& downUrl);
  void Finish(int kind, bool ok, const QString& message);

  int m_nKind = -1;
  QByteArray m_RawReply;
  QByteArray m_Pending;  // the reply in flight, at most MaxReplyBytes
  Json::Value m_Reply;
  Json::Value m_JsonBody;
  QUrl m_Url;

  QNetworkAccessManager* m_net = nullptr;
  QNetworkReply* m_reply = nullptr;
  QTimer* m_timer = nullptr;
  bool m_bAnswered = false;
};
