// LiveList: the dialog in which the user picks another user's running live
// to relay into a panel. It asks the service for the company's lives once,
// leaves out the user's own and those a panel already plays, and lists the
// rest as clickable entries.
#pragma once

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QWidget>

class CHttpApis;
class LiveList;
class RelayPanelHost;

class ListItem : public QWidget {
  Q_OBJECT
 public:
  explicit ListItem(QWidget* parent = nullptr);
  void SetTitle(const QString& title);

  QString m_Url;
  QString m_Title;
  LiveList* m_pList = nullptr;
  struct {
    QWidget* widget = nullptr;
    QLabel* labelChannel = nullptr;
  } ui;

 signals:
  void TriggerLive(QString url);
  void TrigTitle(QString title);

 public slots:
  void on_labelChannel_linkActivated(const QString& link);
};

class LiveList : public QDialog {
  Q_OBJECT
 public:
  explicit LiveList(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
  // host: whose user and panels the list leaves out (none without one).
  void Start(const RelayPanelHost* host);

  QString m_SelectedUrl;
  QString m_SelectedTitle;
  QGridLayout* m_pItemLayout = nullptr;
  const RelayPanelHost* m_pHost = nullptr;
  CHttpApis* m_pHttpApis = nullptr;

  struct {
    QWidget* widget = nullptr;
    QLabel* label = nullptr;
    QLabel* label_3 = nullptr;
    QPushButton* CloseButton = nullptr;
    QWidget* widget_2 = nullptr;
    QLabel* label_2 = nullptr;
    QScrollArea* scrollArea = nullptr;
    QWidget* scrollAreaWidgetContents1 = nullptr;
  } ui;

 public slots:
  void on_liveList__Done(int kind, bool ok, const QString& message);
  void on_TriggerLive(const QString& url);
  void on_TriggerTitle(QString& title);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void AddItem(const QString& url, const QString& title);
  void AddFiller();
  QString SignedInUid() const;
};
