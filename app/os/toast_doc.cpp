// The toast document, shared by every platform (and by the Win32 suite).
#include "os/toast.h"

namespace kestro {

std::string toastEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so an ampersand written here is not escaped again: A&B gives A&amp;B.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string toastDocument(const std::string& title, const std::string& body, const std::string& launch) {
  // launch sits between double quotes, which toastEscape converts, so a quote in the link cannot
  // end the attribute early.
  return "<toast activationType=\"protocol\" launch=\"" + toastEscape(launch) +
         "\"><visual><binding template=\"ToastGeneric\"><text>" + toastEscape(title) + "</text><text>" +
         toastEscape(body) + "</text></binding></visual></toast>";
}

}  // namespace kestro
