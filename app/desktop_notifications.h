#pragma once
// Showing a toast document on this desktop: through the Windows Runtime on Windows (os/toast.h),
// through the freedesktop notification service (org.freedesktop.Notifications on the session
// bus) elsewhere. There the program itself hears the click and opens the launch link.
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <string>

#include "os/toast.h"

namespace kestro {

class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  using Done = std::function<void(ToastResult)>;
  using Clicked = std::function<void(const std::string& launch)>;

  // The process object, created on first use and never freed.
  static DesktopNotifications& I();

  // Shows the document; done receives the result (0: the desktop took it) once the desktop
  // answered, clicked the launch link when the user clicks the notification (D-Bus only: on
  // Windows the system starts the program with the link).
  void show(const std::string& aumid, const std::string& xml, Done done, Clicked clicked);

 private slots:
  void onAction(uint id, const QString& key);
  void onClosed(uint id, uint reason);

 private:
  struct Toast {
    QString title, body, launch;
  };
  void _showOverBus(Toast toast, Done done, Clicked clicked);
  void _notify(Toast toast, bool markup, Done done, Clicked clicked);
  void _listen();

  bool _listening = false;
  QHash<uint, std::pair<QString, Clicked>> _shown;
};

}  // namespace kestro
