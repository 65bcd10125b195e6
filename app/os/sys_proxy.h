#pragma once
// The system proxy switch of proxy-only mode: points the user's proxy settings at the app's
// own mixed proxy and puts the user's settings back afterwards. Written over the registry
// functions of native.h, so it runs against the real registry on Windows and against the
// key store on Linux; where a Linux desktop keeps proxy settings of its own (GNOME, KDE),
// those follow too.
namespace kestro {

class SysProxy {
 public:
  static constexpr const char* kAddress = "127.0.0.1:10870";
  static constexpr const char* kHost = "127.0.0.1";
  static constexpr unsigned short kPort = 10870;
  // Private ranges, kept off the proxy. 172.16.0.0/12 is spelled out per second octet: a
  // "172.2*" pattern would also match public 172.2.x.x and 172.200-255.x.x.
  static constexpr const char* kBypass =
      "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
      "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
      "192.168.*;<local>";
  static constexpr const char* kSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  static constexpr const char* kSavedKey = "Software\\Kestro";

  // Saves the user's settings (unless they already are ours) and switches to kAddress.
  // Throws RegistryError when the keys cannot be opened.
  static void on();
  // Restores the saved settings when the current ones are still ours; otherwise leaves
  // them alone. Never throws: on any failure the proxy is just switched off.
  static void off();
};

}  // namespace kestro
