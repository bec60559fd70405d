/*
 * Checks the path class against exact UTF-8 text, then the two name rules that guard file names
 * and path lengths. Most of the path grammar sits in one table: a row names an operation, apply
 * turns that name into a call, and the table test compares the text that comes back. Separate
 * tests cover what a row cannot show, such as untouched operands, independent copies and wide
 * text. The name rules are plain yes-or-no functions, probed just inside and just outside each
 * limit. No test changes shared state, so they may run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/name_rules.h"
#include "filesystem/path.h"

namespace {

using qorv::filesystem::path;

std::string u8(const path& p) { return p.string(); }

TEST(Path, EmptyFromEveryConstructor) {
  // The typed variables say which character width the null pointer has, which a bare nullptr would
  // not.
  const char* null_text = nullptr;
  const wchar_t* null_wide = nullptr;
  // Braces matter for b: with parentheses, b(std::string()) would declare a function instead of a
  // path.
  const path a, b{std::string()}, c(null_text), d(null_wide), e(L"");
  // The list holds pointers so that the five constructed objects themselves are checked; a list of
  // paths would check copies.
  for (const path* p : std::initializer_list<const path*>{&a, &b, &c, &d, &e}) {
    EXPECT_TRUE(p->empty());
    EXPECT_EQ(p->string(), "");
    EXPECT_EQ(*p, a);
    EXPECT_TRUE(p->filename().empty());
    EXPECT_TRUE(p->parent_path().empty());
    EXPECT_FALSE(p->has_extension());
    EXPECT_FALSE(p->has_parent_path());
    EXPECT_FALSE(p->has_root_name());
    EXPECT_FALSE(p->is_absolute());
    EXPECT_FALSE(p->begin() != p->end());
  }
}

// Every edge case of the path grammar in one table: each operation is named and applied to the
// inputs; the expected text is the exact UTF-8 result.
struct GrammarCase {
  // Must match one of the names apply compares with; any other text makes the row fail.
  const char* op;
  const char* left;
  // Left as "" where the operation takes one operand. For replace_ext and the joins "" is a real
  // operand: "a\b.txt" with "" gives "a\b".
  const char* right;  // second operand where the operation takes one
  // Yes-or-no operations answer with the words "true" and "false", and elements with one bracketed
  // group per element.
  const char* expected;
};

// Builds a fresh path from the row on each call, so an operation that modifies its path cannot
// affect a later row.
std::string apply(const GrammarCase& c) {
  // Copied into a std::string so that the comparisons below look at the text and not at pointer
  // values.
  const std::string op = c.op;
  path p(c.left);
  if (op == "/") return u8(p / path(c.right));
  if (op == "/=") return u8(p /= path(c.right));
  if (op == "+=") return u8(p += path(c.right));
  if (op == "generic") return p.generic_string();
  if (op == "preferred") return u8(p.make_preferred());
  if (op == "filename") return u8(p.filename());
  if (op == "stem") return u8(p.stem());
  if (op == "extension") return u8(p.extension());
  if (op == "parent") return u8(p.parent_path());
  if (op == "root_name") return u8(p.root_name());
  if (op == "root_dir") return u8(p.root_directory());
  if (op == "root_path") return u8(p.root_path());
  if (op == "relative") return u8(p.relative_path());
  if (op == "replace_ext") {
    // The returned value is copied before the receiver is read, so the two can be compared: the
    // call must both change p and return the changed path.
    const path result = p.replace_extension(c.right);
    EXPECT_EQ(u8(p), u8(result)) << "the receiver changes too";
    return u8(result);
  }
  if (op == "remove_filename") {
    const path result = p.remove_filename();
    EXPECT_EQ(u8(p), u8(result));
    return u8(result);
  }
  if (op == "normal") return u8(p.lexically_normal());
  if (op == "relative_to") return u8(p.lexically_relative(path(c.right)));
  if (op == "absolute") return p.is_absolute() ? "true" : "false";
  if (op == "has_ext") return p.has_extension() ? "true" : "false";
  if (op == "has_parent") return p.has_parent_path() ? "true" : "false";
  if (op == "has_root_name") return p.has_root_name() ? "true" : "false";
  // Compares paths, not text, so "C:\dir" and "C:/dir" are equal here although their strings
  // differ.
  if (op == "==") return path(c.left) == path(c.right) ? "true" : "false";
  if (op == "elements") {
    std::string out;
    // The brackets make an empty element visible: "C:\dir\" gives "[C:][\][dir][]", where the last
    // pair stands for the empty name after the trailing separator.
    for (auto it = p.begin(); it != p.end(); ++it) out += "[" + u8(*it) + "]";
    return out;
  }
  // The failure has to be recorded here, because the empty string returned next would satisfy a
  // row that expects "".
  ADD_FAILURE() << "unknown operation " << op;
  return {};
}

// Joining depends on the roots. A right side with another root name replaces the left: "C:x" and
// "D:y" give "D:y". With the same root name it is appended: "C:x" and "C:y" give "C:x\y". With
// only a root directory it keeps the left root name: "C:\dir" and "\x" give "C:\x". The join adds
// a backslash where one is needed but leaves existing separators alone, hence "C:/dir\sub/f".
// Equality ignores the kind and number of separators between names, but not letter case or a
// trailing separator.
const GrammarCase kGrammar[] = {
    // Joining.
    {"/", "C:\\dir", "file.txt", "C:\\dir\\file.txt"},
    {"/", "C:\\dir\\", "file.txt", "C:\\dir\\file.txt"},
    {"/", "C:\\dir", "D:\\x", "D:\\x"},
    {"/", "C:\\dir", "\\x", "C:\\x"},
    {"/", "C:", "x", "C:x"},
    {"/", "", "x", "x"},
    {"/", "a", "b", "a\\b"},
    {"/", "C:/dir", "sub/f", "C:/dir\\sub/f"},
    {"/", "C:\\", "x", "C:\\x"},
    {"/", "C:x", "D:y", "D:y"},
    {"/", "C:x", "C:y", "C:x\\y"},
    {"/", "C:x", "/y", "C:/y"},
    {"/", "x", "C:", "C:"},
    {"/", "C:", "", "C:"},
    {"/", "\\\\server", "share", "\\\\server\\share"},
    {"/", "\\\\server\\share", "dir", "\\\\server\\share\\dir"},
    {"/", "C:\\dir", "\\\\server\\share", "\\\\server\\share"},
    {"/", "\\\\?\\C:\\very\\long", "x", "\\\\?\\C:\\very\\long\\x"},
    {"/=", "C:\\ProgramData", "Qorvshrd\\VazuDuderUzaz\\Plugins", "C:\\ProgramData\\Qorvshrd\\VazuDuderUzaz\\Plugins"},
    {"+=", "a", "b", "ab"},
    {"+=", "C:\\dir", "\\x", "C:\\dir\\x"},
    // Separators and comparison.
    {"generic", "C:/dir/file.txt", "", "C:/dir/file.txt"},
    {"generic", "C:\\dir\\file.txt", "", "C:/dir/file.txt"},
    {"preferred", "C:/dir/file.txt", "", "C:\\dir\\file.txt"},
    {"==", "C:\\dir", "C:/dir", "true"},
    {"==", "C:\\dir\\\\x", "C:/dir/x", "true"},
    {"==", "C:\\dir", "C:\\dir\\", "false"},
    {"==", "C:\\dir", "c:\\dir", "false"},
    {"==", "\\\\server\\x", "//server/x", "true"},
    // Decomposition.
    {"extension", "dir\\name.tar.gz", "", ".gz"},
    {"stem", "dir\\name.tar.gz", "", "name.tar"},
    {"extension", "dir\\.profile", "", ""},
    {"stem", "dir\\.profile", "", ".profile"},
    {"extension", "file.txt:stream", "", ".txt"},
    {"stem", "file.txt:stream", "", "file"},
    {"extension", ".", "", ""},
    {"extension", "..", "", ""},
    {"extension", "x.", "", "."},
    {"has_ext", "a\\b.txt", "", "true"},
    {"has_ext", "a\\.git", "", "false"},
    {"filename", "C:\\dir\\file.txt", "", "file.txt"},
    {"filename", "C:\\dir\\", "", ""},
    {"filename", "C:x", "", "x"},
    {"filename", "C:", "", ""},
    {"filename", "\\\\server", "", ""},
    {"parent", "C:\\dir\\file.txt", "", "C:\\dir"},
    {"parent", "C:\\dir\\", "", "C:\\dir"},
    {"parent", "C:\\dir", "", "C:\\"},
    {"parent", "C:\\", "", "C:\\"},
    {"parent", "file.txt", "", ""},
    {"has_parent", "file.txt", "", "false"},
    {"has_parent", "a\\b", "", "true"},
    {"root_name", "C:\\dir", "", "C:"},
    {"root_name", "c:dir", "", "c:"},
    {"root_name", "\\\\server\\share\\x", "", "\\\\server"},
    {"root_name", "\\\\?\\C:\\x", "", "\\\\?"},
    {"root_name", "\\\\.\\pipe\\name", "", "\\\\."},
    {"root_name", "\\x", "", ""},
    {"root_name", "1:\\x", "", ""},
    {"has_root_name", "/tmp/x", "", "false"},
    {"root_dir", "C:\\dir", "", "\\"},
    {"root_dir", "C:dir", "", ""},
    {"root_dir", "/tmp", "", "/"},
    {"root_path", "C:\\dir", "", "C:\\"},
    {"root_path", "\\\\server\\share", "", "\\\\server\\"},
    // A run of separators after the root name is the root directory, all of it.
    {"root_dir", "C:\\\\x", "", "\\\\"},
    {"root_path", "C:\\\\x", "", "C:\\\\"},
    {"root_dir", "\\\\?\\\\x", "", "\\\\"},
    {"root_path", "\\\\?\\\\x", "", "\\\\?\\\\"},
    {"root_dir", "//", "", "//"},
    {"relative", "C:\\\\x", "", "x"},
    {"relative", "C:\\dir\\x", "", "dir\\x"},
    {"relative", "\\\\?\\C:\\x", "", "C:\\x"},
    {"absolute", "C:\\x", "", "true"},
    {"absolute", "C:x", "", "false"},
    {"absolute", "\\x", "", "false"},
    {"absolute", "/tmp/x", "", "false"},
    {"absolute", "\\\\server\\share", "", "true"},
    {"absolute", "\\\\?\\C:\\x", "", "true"},
    {"absolute", "x", "", "false"},
    // Modifiers.
    {"replace_ext", "a\\b.txt", "json", "a\\b.json"},
    {"replace_ext", "a\\b.txt", ".json", "a\\b.json"},
    {"replace_ext", "a\\b.txt", "", "a\\b"},
    {"replace_ext", "a\\b", "txt", "a\\b.txt"},
    {"remove_filename", "a\\b.txt", "", "a\\"},
    {"remove_filename", "C:\\", "", "C:\\"},
    // Iteration.
    {"elements", "C:\\dir\\file.txt", "", "[C:][\\][dir][file.txt]"},
    {"elements", "C:dir", "", "[C:][dir]"},
    {"elements", "\\\\server\\share\\x", "", "[\\\\server][\\][share][x]"},
    {"elements", "C:\\dir\\", "", "[C:][\\][dir][]"},
    {"elements", "a//b", "", "[a][b]"},
    {"elements", "/", "", "[/]"},
    {"elements", "\\\\?\\C:\\x", "", "[\\\\?][\\][C:][x]"},
    // Lexical forms.
    {"normal", "C:/a/./b/../c", "", "C:\\a\\c"},
    {"normal", "a\\..", "", "."},
    {"normal", "a\\b\\..", "", "a\\"},
    {"normal", "C:\\..\\x", "", "C:\\x"},
    {"normal", "..\\a\\..\\..\\b", "", "..\\..\\b"},
    {"normal", "a\\.", "", "a\\"},
    {"relative_to", "C:\\a\\b\\c", "C:\\a", "b\\c"},
    {"relative_to", "C:\\a", "C:\\a\\b\\c", "..\\.."},
    {"relative_to", "C:\\a", "C:\\a", "."},
    {"relative_to", "C:\\a", "D:\\a", ""},
    {"relative_to", "a\\b", "C:\\a", ""},
};

TEST(Path, GrammarTable) {
  for (const auto& c : kGrammar) {
    // A mismatch does not end the loop, so one run reports every failing row; the message
    // identifies it, since the rows have no names.
    EXPECT_EQ(apply(c), c.expected) << c.op << " of '" << c.left << "' and '" << c.right << "'";
  }
}

TEST(Path, OperandsOfJoinAreUnchanged) {
  // Both operands are const, so the join has to work without modifying either.
  const path left("C:\\dir"), right("file.txt");
  const path joined = left / right;
  EXPECT_EQ(left.string(), "C:\\dir");
  EXPECT_EQ(right.string(), "file.txt");
  EXPECT_EQ(joined.string(), "C:\\dir\\file.txt");
}

TEST(Path, CopiesAreDeep) {
  path a("C:\\one");
  path b(a);
  // Each copy is changed in a different way, one after copy construction and one after assignment;
  // text shared with the source would show up in a.
  b /= "two";
  path c;
  c = a;
  c += "x";
  EXPECT_EQ(a.string(), "C:\\one");
  EXPECT_EQ(b.string(), "C:\\one\\two");
  EXPECT_EQ(c.string(), "C:\\onex");
  const path& self = a;
  // Self-assignment through a reference: an assignment that dropped its old text before copying
  // would leave a empty.
  a = self;
  EXPECT_EQ(a.string(), "C:\\one");
}

TEST(Path, Utf8SurvivesTheWideForm) {
  // The literal is split after \xA9 because the next letter, e, is a hex digit and would be read
  // as part of the escape. The text holds characters of two, three and four bytes.
  const std::string user = "C:\\Users\\Ren\xC3\xA9" "e M\xC3\xBCller\\\xE6\x96\x87\xE6\xA1\xA3\\\xF0\x9F\x98\x80.txt";
  const path p(user);
  EXPECT_EQ(p.string(), user);
  // The last character is one wide unit where wchar_t has 32 bits and a surrogate pair where it
  // has 16; the literal follows the platform either way.
  EXPECT_EQ(p.wstring(), L"C:\\Users\\Ren\u00e9e M\u00fcller\\\u6587\u6863\\\U0001F600.txt");
  EXPECT_EQ(p.filename().string(), "\xF0\x9F\x98\x80.txt");
  EXPECT_EQ(path(p.wstring()).string(), user);
}

TEST(Path, TextIsKeptAsGiven) {
  const char* const texts[] = {"C:/a\\.\\B\\..\\c", "\\\\?\\C:\\x", "a//b//", "C:"};
  // Compares string() and not the paths, since path equality would hide a changed separator or a
  // collapsed run of them.
  for (const char* t : texts) EXPECT_EQ(path(t).string(), t);
}

}  // namespace

// The one rule for names from a manifest, a depot listing or a capsule index.
TEST(NameRules, ContainedNames) {
  // A std::string and not a char pointer, because two rows contain a NUL byte that would otherwise
  // cut the name short.
  struct Case {
    std::string name;
    bool contained;
    // The expected answer when the second argument is true. Among these rows it differs from
    // contained just for "." and "./c/./d"; ".." stays refused.
    bool with_single_dot;
  };
  // Each element is judged, not just the last: "sub.\a" fails for its first. Device names match in
  // any letter case, with an extension or spaces after them, as "con .txt" shows, and the
  // superscript digits one to three count as digits. Near misses such as "COM0", "lpt10" and
  // "nul_x.txt" pass.
  const Case cases[] = {
      {"a.txt", true, true},          {"bin\\sub/f", true, true},      {"a..b", true, true},
      {".hidden", true, true},        {"a//b", true, true},            {"", false, false},
      {"..", false, false},           {"...", false, false},           {"... ", false, false},
      {". .", false, false},          {"a\\..\\b", false, false},      {"a/ ../b", false, false},
      {".", false, true},             {"./c/./d", false, true},        {"\\a", false, false},
      {"/a", false, false},           {"C:a", false, false},           {"a:stream", false, false},
      {std::string("\0s", 2), false, false}, {std::string("a\0", 2), false, false},
      // Names the platform would refuse, or take as another file or a device.
      {"trail.", false, false},       {"trail ", false, false},        {"sub.\\a", false, false},
      {"a<b.txt", false, false},      {"a>b.txt", false, false},       {"a|b.txt", false, false},
      {"a*b.txt", false, false},      {"a?b.txt", false, false},       {"a\"b.txt", false, false},
      {"a\x01" "b", false, false},   {"tab\there", false, false},      {"a\x1f", false, false},
      {"CON", false, false},          {"nul.txt", false, false},       {"bin\\Aux.tar.gz", false, false},
      {"com1", false, false},         {"LPT9.log", false, false},      {"con .txt", false, false},
      {"CONOUT$", false, false},      {"com\xC2\xB9", false, false},     {"lpt\xC2\xB3.x", false, false},
      {"Com\xC2\xB2 .txt", false, false}, {"com\xC2\xA9.txt", true, true}, {"lpt\xC2\xB4", true, true},
      {"COM0", true, true},           {"CONSOLE", true, true},         {"nul_x.txt", true, true},
      {"lpt10", true, true},          {" lead", true, true},           {"caf\xC3\xA9.txt", true, true},
  };
  for (const Case& c : cases) {
    // The checks below compare plain booleans, so the trace is what tells which name failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qorv::filesystem::is_contained_name(c.name), c.contained);
    EXPECT_EQ(qorv::filesystem::is_contained_name(c.name, true), c.with_single_dot);
  }
}

// The platform's limits, counted in UTF-16 units: 32,767 in a path, 255 in a name.
TEST(NameRules, PathLimits) {
  using qorv::filesystem::fits_path_limits;
  const std::string name255(255, 'n');
  EXPECT_TRUE(fits_path_limits("C:\\" + name255));
  EXPECT_TRUE(fits_path_limits("C:\\" + name255 + "\\x"));  // the limit holds for a name before the last too
  // The extra n makes 256 units in a name that is not the last.
  EXPECT_FALSE(fits_path_limits("C:\\" + name255 + "n\\x"));
  std::string euro;  // three bytes, one unit each
  // 765 bytes but 255 units, so a limit counted in bytes would wrongly refuse it.
  for (int i = 0; i < 255; ++i) euro += "\xE2\x82\xAC";
  EXPECT_TRUE(fits_path_limits("C:\\" + euro));
  std::string emoji;  // four bytes, two units each
  // 128 characters make 256 units, one too many, so a limit counted in characters would wrongly
  // accept it.
  for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(fits_path_limits("C:\\" + emoji));
  // Grows by 101 units a round and stops after 324 rounds at 2 + 324 * 101 = 32726; one more name
  // makes 32827, past the limit.
  std::string deep = "C:";
  while (deep.size() + 101 <= 32767) deep += "\\" + std::string(100, 'd');
  EXPECT_TRUE(fits_path_limits(deep));
  EXPECT_FALSE(fits_path_limits(deep + "\\" + std::string(100, 'd')));
  // Ends at 2 + 338 * 100 = 33802 units with names of 99, so only the total length can be the
  // reason for refusal.
  std::string long_path = "C:";
  while (long_path.size() < 33770) long_path += "\\" + std::string(99, 'x');
  EXPECT_FALSE(fits_path_limits(long_path));
}
