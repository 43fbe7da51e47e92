#include "mcp/render.h"

#include <vector>

#include "core/message_kind.h"
#include "core/message_body.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "core/xmlutil.h"

namespace morvane {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The bracketed label that stands for a message of a kind in rendered text and
// in previews, chosen by the first row whose base type and sub-type match.
constexpr std::int64_t kAnySub = -1;
struct Placeholder {
  std::int64_t base;
  std::int64_t sub;  // kAnySub: every sub-type
  std::string_view label;
};
constexpr Placeholder kPlaceholders[] = {
    {base_type::kImage, kAnySub, "[图片]"},
    {base_type::kVoice, kAnySub, "[语音]"},
    {base_type::kVideo, kAnySub, "[视频]"},
    {base_type::kSticker, kAnySub, "[表情]"},
    {base_type::kLocation, kAnySub, "[位置]"},
    {base_type::kShared, shared_type::kFile, "[文件]"},
    {base_type::kShared, shared_type::kMergedForward, "[合并转发]"},
    {base_type::kShared, kAnySub, "[链接/卡片]"},
    {base_type::kCall, kAnySub, "[通话]"},
};
// A chat's preview names shared content more loosely than its rendering does.
constexpr std::string_view kSharedPreview = "[链接/文件]";

std::optional<std::string_view> placeholder(std::int64_t base, std::int64_t sub) {
  for (const Placeholder& p : kPlaceholders) {
    if (p.base == base && (p.sub == kAnySub || p.sub == sub)) return p.label;
  }
  return std::nullopt;
}

std::string tag_or_empty(std::string_view text, std::string_view tag) {
  auto found = xml_tag_text(text, tag);
  return found ? std::move(*found) : std::string();
}

std::string with_label(std::string_view label, const std::optional<std::string>& value) {
  std::string out(label);
  if (value) out.append(" ").append(*value);
  return out;
}

// Base type 49, sub-type 57: the reply, and a reference to the quoted message
// when its author is known.
std::string render_quote(std::string_view t) {
  std::string reply = tag_or_empty(t, "title");
  if (reply.empty()) reply = tag_or_empty(t, "des");
  const std::string author = tag_or_empty(t, "displayname");
  if (author.empty()) return truncate_chars(reply, 200);

  const std::string content = tag_or_empty(t, "content");
  const std::string unescaped = xml_unescape(strip_sender_prefix(trim_ws(content)));
  const std::string_view body = trim_ws(unescaped);
  // Quoted images, cards and the like are stored as markup: name them instead.
  const std::string quoted = !body.empty() && body.front() == '<' ? std::string("[图片/卡片等原消息]")
                                                                   : truncate_chars(body, 80);
  std::string out = "[回复 " + author + "：" + quoted + "]";
  if (!reply.empty()) out.append(" ").append(reply);
  return out;
}

std::string render_shared(std::int64_t sub, std::string_view t) {
  if (sub == shared_type::kQuote) return render_quote(t);
  auto title = xml_tag_text(t, "title");
  // Links and cards fall back to their description; files and bundles do not.
  if (!title && sub != shared_type::kFile && sub != shared_type::kMergedForward) title = xml_tag_text(t, "des");
  return with_label(*placeholder(base_type::kShared, sub), title);
}

std::string render_location(std::string_view t) {
  auto name = xml_attr_value(t, "location", "poiname");
  if (!name) name = xml_attr_value(t, "location", "label");
  return with_label(*placeholder(base_type::kLocation, kAnySub), name);
}

// One <link> of a notice template: the placeholder it fills and its names.
struct TemplateLink {
  std::string name;
  std::vector<std::string> nicknames;
};

// The name of a link start tag: the text after the first name="; no check of
// the byte before it, so nickname=" and username=" count as well.
std::string link_name(std::string_view start_tag) {
  constexpr std::string_view kPattern = "name=\"";
  const std::size_t at = start_tag.find(kPattern);
  if (at == npos) return {};
  const std::size_t begin = at + kPattern.size();
  const std::size_t end = start_tag.find('"', begin);
  if (end == npos) return {};
  return std::string(start_tag.substr(begin, end - begin));
}

// Every "<link …>…</link>" of the notice that has a name and at least one nickname.
std::vector<TemplateLink> template_links(std::string_view s) {
  constexpr std::string_view kOpen = "<link ";
  constexpr std::string_view kClose = "</link>";
  constexpr std::string_view kNickname = "<nickname>";
  std::vector<TemplateLink> links;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t begin = s.find(kOpen, pos);
    if (begin == npos) break;
    const std::size_t end = s.find(kClose, begin + kOpen.size());
    if (end == npos) break;
    const std::string_view link = s.substr(begin, end - begin);
    const std::size_t tag_end = link.find('>');
    TemplateLink entry;
    entry.name = link_name(tag_end == npos ? link : link.substr(0, tag_end));
    // Each nickname element is read on its own, up to the next one: an empty
    // element then yields nothing instead of repeating the name after it.
    for (std::size_t at = link.find(kNickname); at != npos;) {
      const std::size_t next = link.find(kNickname, at + kNickname.size());
      const std::string_view element = link.substr(at, (next == npos ? link.size() : next) - at);
      if (auto nickname = xml_tag_text(element, "nickname")) entry.nicknames.push_back(std::move(*nickname));
      at = next;
    }
    if (!entry.name.empty() && !entry.nicknames.empty()) links.push_back(std::move(entry));
    pos = end + kClose.size();
  }
  return links;
}

std::size_t count_occurrences(std::string_view text, std::string_view pattern) {
  std::size_t n = 0;
  for (std::size_t at = text.find(pattern); at != npos; at = text.find(pattern, at + pattern.size())) ++n;
  return n;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find(from); at != npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(text, done, npos);
  text = std::move(out);
}

// Fills every "$name$" of `tmpl` with the link's nicknames joined by `separator`,
// link after link, each on the result of the one before. The work (bytes
// scanned and written) is capped in proportion to the notice, so a crafted body
// cannot multiply into gigabytes; links past the cap are left unfilled.
std::string fill_template(std::string tmpl, std::string_view separator, const std::vector<TemplateLink>& links,
                          std::size_t notice_size) {
  const std::size_t budget = 4 * notice_size + (std::size_t{1} << 20);
  std::size_t spent = 0;
  for (const TemplateLink& link : links) {
    std::size_t joined_size = separator.size() * (link.nicknames.size() - 1);
    for (const std::string& nickname : link.nicknames) joined_size += nickname.size();
    const std::string pattern = "$" + link.name + "$";
    spent += tmpl.size() + joined_size;
    if (spent > budget) break;
    const std::size_t n = count_occurrences(tmpl, pattern);
    if (n == 0) continue;
    const std::size_t grown = tmpl.size() - n * pattern.size() + n * joined_size;
    spent += grown;
    if (spent > budget) break;
    std::string joined;
    joined.reserve(joined_size);
    for (std::size_t i = 0; i < link.nicknames.size(); ++i) {
      if (i > 0) joined.append(separator);
      joined.append(link.nicknames[i]);
    }
    replace_all(tmpl, pattern, joined);
  }
  return tmpl;
}

// Drops every "$…$" span; a "$" that is never closed stays, with the rest.
std::string drop_placeholders(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('$', pos);
    if (open == npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const std::size_t close = text.find('$', open + 1);
    if (close == npos) {
      out.append(text.substr(open));
      break;
    }
    pos = close + 1;
  }
  return out;
}

std::string from_template(std::string_view s) {
  const auto tmpl = xml_tag_text(s, "template");
  if (!tmpl) return {};
  const auto separator = xml_tag_text(s, "separator");
  std::string filled = fill_template(*tmpl, separator ? std::string_view(*separator) : std::string_view("、"),
                                     template_links(s), s.size());
  return std::string(trim_ws(drop_placeholders(filled)));
}

// Trimmed, with each run of white space (line breaks included) made one space.
std::string collapse_white_space(std::string_view text) {
  const std::string_view t = trim_ws(text);
  std::string out;
  out.reserve(t.size());
  bool in_space = false;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t begin = pos;
    const char32_t c = next_char(t, pos);
    if (is_white_space(c)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.append(t.substr(begin, pos - begin));
      in_space = false;
    }
  }
  return out;
}

}  // namespace

std::string message_text(const MessageRecord& completed, std::optional<std::string_view> transcript) {
  const LocalType kind = split_local_type(completed.local_type);
  std::string rendered = kind.base == base_type::kSystemNotice
                             ? render_content(kind.base, kind.sub, system_message_text(completed.display_text))
                             : render_content(kind.base, kind.sub, completed.display_text, transcript);
  if (!completed.recalled) return rendered;
  return "[已撤回] " + rendered;
}

std::string render_content(std::int64_t base, std::int64_t sub, std::string_view display_text,
                           std::optional<std::string_view> transcript) {
  const std::string_view t = trim_ws(display_text);
  switch (base) {
    case base_type::kText:
    case base_type::kSystemNotice:
      return std::string(t);
    case base_type::kVoice: {
      const std::string_view spoken = transcript ? trim_ws(*transcript) : std::string_view();
      std::string out(*placeholder(base, sub));
      if (!spoken.empty()) out.append(" 转写：").append(spoken);
      return out;
    }
    case base_type::kLocation:
      return render_location(t);
    case base_type::kShared:
      return render_shared(sub, t);
    default:
      // Images, videos, stickers and calls show their label alone.
      if (const auto label = placeholder(base, sub)) return std::string(*label);
      return truncate_chars(t, 200);
  }
}

std::string system_message_text(std::string_view text) {
  if (text.empty()) return {};
  if (text.front() != '<') return std::string(text);
  if (text.find("sysmsgtemplate") != npos) {
    std::string filled = from_template(text);
    if (!filled.empty()) return filled;
  }
  for (std::string_view tag : {"replacemsg", "content", "text"}) {
    if (auto found = xml_tag_text(text, tag)) return std::move(*found);
  }
  return {};
}

std::string preview_text(std::string_view content, std::int64_t local_type) {
  // Unlike strip_sender_prefix, any text up to the first ":\n" goes.
  const std::size_t prefix_end = content.find(":\n");
  const std::string_view c = prefix_end == npos ? content : content.substr(prefix_end + 2);
  const std::int64_t base = split_local_type(local_type).base;
  switch (base) {
    case base_type::kText:
      return truncate_chars(collapse_white_space(c), 20);
    case base_type::kShared: {
      if (c.find("<appmsg") == npos) return std::string(kSharedPreview);
      if (auto title = xml_tag_text(c, "title")) return std::move(*title);
      if (auto des = xml_tag_text(c, "des")) return std::move(*des);
      return std::string(kSharedPreview);
    }
    case base_type::kCall: {
      if (auto msg = xml_tag_text(c, "msg")) return std::move(*msg);
      return std::string(*placeholder(base, kAnySub));
    }
    case base_type::kSystemNotice: {
      if (auto inner = xml_tag_text(c, "content")) return std::move(*inner);
      return std::string(first_chars(c, 100));
    }
    default:
      // Images, voice messages, videos, stickers and locations show their label alone.
      if (const auto label = placeholder(base, kAnySub)) return std::string(*label);
      return std::string(first_chars(c, 100));
  }
}

}  // namespace morvane
