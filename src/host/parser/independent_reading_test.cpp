#include "host/parser/independent_reading.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <seccomp.h>

#include "host/parser/plist.h"
#include "host/parser/xml_list.h"
#include "hostile_lists.h"

namespace host {
namespace {

std::string listOf(const std::string& values) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         values + "</dict></plist>";
}

// Where the main reader finds a faithful list, the second reading finds the same values, by a
// way of its own through markup that each parser handles differently.
TEST(IndependentReading, FindsTheMainReadersValuesInFaithfulLists) {
  for (const std::string& values : {
           std::string("<key>s</key><string>&lt;&#x41;&#66;<![CDATA[<&]]><!-- c -->z</string>"),
           std::string("<key>e</key><string/><key>t</key><true/><key>f</key><false/>"),
           std::string("<key>n</key><integer>-9223372036854775808</integer>"
                       "<key>m</key><integer>18446744073709551615</integer>"
                       "<key>z</key><integer>-0</integer>"),
           std::string("<key>r</key><real>-1.5e3</real><key>q</key><real>.25</real>"
                       "<key>i</key><real>-inf</real><key>x</key><real>nan</real>"),
           std::string("<key>a</key><date>2000-12-31T23:59:59.9Z</date>"
                       "<key>b</key><date>2001-01-01T00:00:00.5Z</date>"
                       "<key>c</key><date>1969-07-20T20:17:40Z</date>"),
           std::string("<key>d</key><data>\n  SGVs\n  bG8=\n</data><key>u</key><data>QQ</data>"),
           std::string("<key>k</key><integer>1</integer><key>j</key><true/><key>k</key>"
                       "<string>last</string>"),
           std::string("<key>deep</key><array><dict><key>a</key><array/></dict><dict/></array>"),
           std::string("<key>line\r\nend</key><string>a\rb</string>"),
       }) {
    SCOPED_TRACE(values);
    const std::string text = listOf(values);
    const std::optional<XmlList> main = readXmlList(text);
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->faithful);
    const std::optional<PlistDictionary> second = readListIndependently(text);
    ASSERT_TRUE(second);
    EXPECT_TRUE(sameListValues(main->dictionary, *second));
  }
}

// The second reading takes only the text a rewrite keeps, and never an entity.
TEST(IndependentReading, HasNoReadingForTextTheRewriteWouldChange) {
  for (const std::string& values : {
           std::string("<key>v</key><integer>0600</integer>"),
           std::string("<key>v</key><integer>+5</integer>"),
           std::string("<key>v</key><integer> 5 </integer>"),
           std::string("<key>v</key><integer>0x10</integer>"),
           std::string("<key>v</key><integer>18446744073709551616</integer>"),
           std::string("<key>v</key><integer>-9223372036854775809</integer>"),
           std::string("<key>v</key><real>0x10</real>"),
           std::string("<key>v</key><real>NaN</real>"),
           std::string("<key>v</key><date>2001-02-29T00:00:00Z</date>"),
           std::string("<key>v</key><data>QQ=</data>"),
       }) {
    SCOPED_TRACE(values);
    EXPECT_FALSE(readListIndependently(listOf(values)));
  }
  EXPECT_FALSE(
      readListIndependently("<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><dict>"
                            "<key>v</key><string>&e;</string></dict></plist>"));
}

// Text the main reader takes as faithful, but the second reading does not read alike: the list
// is read, and its rewrite is never made.
TEST(IndependentReading, AListTheTwoReadingsDisagreeOnIsNotRewritten) {
  for (const std::string& values : {
           std::string("<key>v</key><data>QQ=</data>"),    // padding of the wrong length
           std::string("<key>v</key><real>1e400</real>"),  // beyond a double
       }) {
    SCOPED_TRACE(values);
    const std::string text = listOf(values);
    const std::optional<XmlList> main = readXmlList(text);
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->faithful);
    Plist list = Plist::fromOwnedBytes(text);
    ASSERT_TRUE(list.valid());
    list.setBool("Disabled", true);
    EXPECT_FALSE(list.toXml());
  }
  Plist agreed = Plist::fromOwnedBytes(listOf("<key>v</key><data>QQ==</data>"));
  agreed.setBool("Disabled", true);
  EXPECT_TRUE(agreed.toXml());
}

// A list that declares entities, or names a document type outside it, opens no file and no
// socket in either reader: a child that would is killed by its filter.
TEST(IndependentReading, EntitiesAndDocumentTypesOpenNothing) {
  ASSERT_TRUE(loadXmlReader());
  ASSERT_TRUE(loadIndependentReader());
  const std::string external =
      "<!DOCTYPE plist [<!ENTITY e SYSTEM \"/etc/passwd\">]><plist><dict><key>v</key>"
      "<string>&e;</string></dict></plist>";
  const std::string parameter =
      "<!DOCTYPE plist [<!ENTITY % p SYSTEM \"/etc/passwd\"> %p;]><plist><dict/></plist>";
  const std::string outside =
      "<?xml version=\"1.0\"?><!DOCTYPE plist SYSTEM \"/etc/passwd\"><plist><dict><key>v</key>"
      "<true/></dict></plist>";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    for (const int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat),
                           SCMP_SYS(socket), SCMP_SYS(execve)}) {
      if (filter == nullptr || seccomp_rule_add(filter, SCMP_ACT_KILL_PROCESS, call, 0) != 0) {
        ::_exit(3);
      }
    }
    if (seccomp_load(filter) != 0) ::_exit(3);
    int faults = 0;
    if (readXmlList(external) || readListIndependently(external)) ++faults;
    // libxml2 skips the parameter entity unread; the main reader refuses the list.
    if (readXmlList(parameter)) ++faults;
    (void)readListIndependently(parameter);
    if (readXmlList(testing_support::billionLaughsList())) ++faults;
    // A document type named outside the list is never read: the list itself reads.
    if (!readXmlList(outside) || !readListIndependently(outside)) ++faults;
    ::_exit(faults == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status))
      << "the child tried to open something: signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace host
