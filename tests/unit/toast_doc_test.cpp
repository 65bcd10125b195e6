// The toast document and its escaping. The same cases run on Linux and, in the Win32 suite,
// where the Windows side loads the document.
#include <gtest/gtest.h>

#include "os/toast.h"

using namespace kestro;

TEST(ToastDocument, IsOneToastElementWithTheLaunchLinkAndTwoTexts) {
  EXPECT_EQ(toastDocument("Update ready", "Version 1.2 is here", "kestro://update"),
            "<toast activationType=\"protocol\" launch=\"kestro://update\"><visual><binding template=\"ToastGeneric\">"
            "<text>Update ready</text><text>Version 1.2 is here</text></binding></visual></toast>");
}

TEST(ToastDocument, EscapesWhatXmlReservesAndNothingElse) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"&lt; stays text", "&amp;lt; stays text"},  // an ampersand first, so nothing is escaped twice
      {"it's 100% — کسترو", "it's 100% — کسترو"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(toastEscape(c.in), c.out) << c.in;
}

TEST(ToastDocument, TitleBodyAndLaunchAreEscaped) {
  const std::string doc = toastDocument("A & <B>", "x > y", "https://example.com/?a=1&b=\"2\"");
  EXPECT_EQ(doc,
            "<toast activationType=\"protocol\" launch=\"https://example.com/?a=1&amp;b=&quot;2&quot;\"><visual>"
            "<binding template=\"ToastGeneric\"><text>A &amp; &lt;B&gt;</text><text>x &gt; y</text></binding></visual></toast>");
}
