#pragma once
// The six anonymising rules of crash-report texts, matched by hand in linear time. They give what
// the ECMAScript patterns below give with leftmost, greedy matching and replacement of every
// match, without the recursion of a regular-expression engine (which overflows the stack on long
// texts):
//   1. ((?:password)|(?:token)|(?:username)).*        case-insensitive  -> [line clipped after '$1']
//   2. (\w+ \w+ \w+ \d+ \d+ \d+:\d+:\d+\.\d+ \d+\.\d+ \d+\.\d+ )(\S+)    -> $1[machine-name]
//   3. <[^>]*>                                                          -> <html_tag_removed>
//   4. [a-zA-Z]:\\+[\\\w .()]+[\w]    each match, first to last         -> path#<FNV-1a 64, hex>
//   5. \/Users\/[^\/]+\/?                                               -> /Users/<name>/
//   6. \b[A-z0-9._%+-]+@[A-z0-9.-]+\.[A-z]{2,}\b                        -> the placeholder address

#include <string>

namespace qorv::crash_reporting::anonymizer {

std::string clip_credentials(const std::string& text);
std::string hide_machine_name(const std::string& text);
std::string remove_html_tags(const std::string& text);
std::string hash_drive_paths(const std::string& text);
std::string hide_user_folders(const std::string& text);
std::string replace_email_addresses(const std::string& text, const std::string& placeholder);

// 64-bit FNV-1a of the bytes, lower-case hexadecimal without leading zeros.
std::string fnv1a64_hex(const std::string& bytes);

}  // namespace qorv::crash_reporting::anonymizer
