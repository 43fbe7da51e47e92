// make_history: writes a realistic, deterministic chat history into a data
// root for the demo and the benchmarks. The same arguments always give the
// same databases. Usage:
//   make_history <data-root> [--messages N] [--chats N] [--contacts N] [--seed N]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/message_kind.h"
#include "core/platform.h"
#include "db/chat_meta.h"
#include "history/history_writer.h"

namespace {

using morvane::ChatList;
using morvane::history::appmsg_type;
using Status = morvane::Status<std::string>;
namespace base_type = morvane::base_type;
namespace shared_type = morvane::shared_type;
using morvane::history::Body;
using morvane::history::HistoryOptions;
using morvane::history::HistoryWriter;
using morvane::history::Message;

// Exclusive upper bound of the message times. The latest one message_times can produce is day 729,
// hour 23, second 3599, which is kEnd - 1. A recall_time may still land up to 109 seconds past it.
constexpr std::int64_t kEnd = 1767225600;  // 2026-01-01 00:00:00 UTC
constexpr std::int64_t kDays = 730;
// Works out to 1704153600, midnight UTC on 2024-01-02 rather than 01-01, because the 730 days
// reach back over the leap year 2024.
constexpr std::int64_t kStart = kEnd - kDays * 86400;
// Stands for the owner in the room member lists, room ownership and the data_dir path. It has 13
// characters after "wxid_" where generated names have 14, so UserNames cannot hand it out a second
// time.
constexpr const char* kOwnWxid = "wxid_m0rvane8k2p1q";

// splitmix64: small, fast and the same on every platform.
struct Rng {
  std::uint64_t s;
  // Advances the state by a fixed odd step and returns a mixed copy of it. The unsigned arithmetic
  // wraps by design, so every starting state is usable, zero included.
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Result is in [0, n). For n == 0 it returns 0 without drawing, so the sequence does not advance
  // in that case.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  // Needs lo <= hi. For range(3, 6) the width is 4, below(4) gives 0 to 3, and the result is 3 to
  // 6.
  std::int64_t range(std::int64_t lo, std::int64_t hi) {  // inclusive
    return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1)));
  }
  // Keeps the top 53 bits and divides by 2^53, the precision of a double. The result can be 0 but
  // stays below 1, so chance(1.0) always holds and chance(0.0) never does.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  // Uses up one draw whatever p is, so changing a probability does not by itself shift the later
  // draws. Adding or removing a call does.
  bool chance(double p) { return unit() < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // The vector must not be empty: below(0) would give index 0 of nothing. The returned reference
    // lives as long as the vector.
    return v[below(v.size())];
  }
  std::string hex(int n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(kHex[below(16)]);
    return out;
  }
  std::string alnum(int n) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(kChars[below(36)]);
    return out;
  }
};

using Pool = std::vector<std::string>;

// Entries are picked by index modulo the pool size, so adding, removing or reordering entries in a
// pool changes what an existing seed generates.
const Pool kSurnames = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "马", "朱", "胡",
                        "郭", "何", "高", "林", "罗", "郑", "梁", "谢", "宋", "唐", "许", "韩", "冯", "邓", "曹",
                        "彭", "曾", "肖", "田", "董", "袁", "潘", "于", "蒋", "蔡", "余", "杜", "叶", "程", "苏",
                        "魏", "吕", "丁", "任", "沈", "姚", "卢", "姜", "崔", "钟", "谭", "陆", "汪", "范", "金",
                        "石", "廖", "贾", "夏", "韦", "方", "白", "邹", "孟", "熊", "秦", "邱", "江", "尹", "薛",
                        "段", "雷", "侯", "龙", "史", "陶", "黎", "贺", "顾", "毛", "郝", "龚", "邵", "万", "钱"};
const Pool kGiven = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋", "勇", "艳", "杰", "娟", "涛",
                     "明", "超", "秀", "霞", "平", "刚", "英", "华", "玉", "萍", "红", "鹏", "辉", "建", "文",
                     "斌", "宇", "浩", "凯", "健", "俊", "帆", "旭", "宁", "林", "欣", "佳", "琳", "雪", "晨",
                     "阳", "思", "雨", "梓", "涵", "子", "轩", "诺", "博", "睿", "晓", "天", "昊", "嘉", "怡",
                     "婷", "倩", "颖", "璐", "瑶", "琪", "悦", "畅", "航", "然", "清", "远", "志", "海", "春"};
const Pool kEnglish = {"Lily", "Jack", "Tony", "Kevin", "Amy", "Grace", "Leo", "Cathy", "Sunny", "Echo",
                       "Vincent", "Eric", "Iris", "Coco", "Max", "Nina", "Ryan", "Zoe", "Alan", "Mia"};
const Pool kPinyinNicks = {"xiaoyu", "ahua", "dabao", "mumu", "tiantian", "xiaoqiang", "lele", "pangpang",
                           "xiaomi", "doudou", "nannan", "haohao", "yuanyuan", "guoguo", "kaikai"};
const Pool kNickDecor = {"🌸", "☀️", "🍀", "🐱", "✨", "🌙"};
const Pool kRemarkSuffix = {" 同事", " 同学", "老师", "姐", "哥", " 房东", " 客户", " 健身教练", "（装修）",
                            " 大学室友", " 表哥", " 前同事", " 快递", " 物业"};
// Used in order, not at random: rooms 1 to 30 take these thirty names one each, and from room 31
// on add_rooms combines a topic with a city and the room number.
const Pool kRoomTopics = {"家庭群", "相亲相爱一家人", "大学同学群", "高中同学会", "产品研发部", "市场部周报",
                          "前端技术交流", "周末羽毛球", "小区业主群", "读书会", "爬山小分队", "宝妈交流群",
                          "2019届校友群", "项目攻坚组", "火锅爱好者", "摄影交流", "跑步打卡群", "考研互助",
                          "装修交流群", "年会筹备组", "旅行计划", "篮球群", "游戏开黑", "租房信息", "二手闲置",
                          "亲戚群", "部门午餐", "吉他爱好者", "咖啡探店", "露营小分队"};
const Pool kCities = {"上海", "北京", "深圳", "杭州", "成都", "广州", "南京", "武汉", "西安", "苏州"};
// Handed out in order and reused from the start after the eighteenth account, so two accounts can
// share a name while their user names differ.
const Pool kOfficials = {"招商银行信用卡", "人民日报", "中国移动", "顺丰速运", "美团外卖", "滴滴出行",
                         "腾讯新闻", "京东JD.COM", "携程旅行", "铁路12306", "国家反诈中心", "丁香医生",
                         "得到", "少数派", "小米公司", "星巴克中国", "中国天气", "央视新闻"};
// quote and merged_forward place these texts into XML elements without escaping, so an entry must
// not contain "<" or "&".
const Pool kPhrases = {
    "好的", "收到", "明天上午十点开会", "晚上一起吃火锅吗？", "这个方案我再看看", "哈哈哈哈",
    "[捂脸]", "周末去爬山吧", "项目进度怎么样了？", "发我一下报告", "刚到家", "路上堵车，晚点到",
    "生日快乐🎂", "谢谢！", "在吗？", "我觉得可以", "这周五之前提交", "deadline 是下周一", "OK",
    "👍", "明天见", "早上好", "辛苦了", "记得带伞", "今天降温了，多穿点", "会议室订好了，3楼大会议室",
    "我下午请个假", "报销单已经交了", "快递到了吗", "孩子今天发烧了", "周六加班吗", "这家店味道不错",
    "已经转账了，查收一下", "新版本今晚上线", "测试环境又挂了", "需求评审改到周四", "电影几点开始？",
    "我在楼下等你", "帮我带杯咖啡☕", "晚安", "到了说一声", "这个问题我来处理", "合同下午发你",
    "房租这个月涨了", "周末回老家", "高铁票买好了", "群里发个红包吧", "这个链接打不开", "好久不见！",
    "下次一起打球", "密码是多少来着", "记得交周报", "年会节目报名了吗", "预算还要再压一压",
    "客户说下周来公司", "面试安排在明天下午两点", "今天的火锅真好吃", "我先撤了", "收到，马上改",
    "方便的时候回个电话", "图片太模糊了，重发一下", "数据我核对过了，没问题", "楼下新开了一家面馆",
    "The meeting is moved to 3pm", "sounds good", "周报模板在共享盘里", "打卡了吗", "今天跑了5公里",
    "体检报告出来了", "水电费交了吗", "物业说明天停水", "猫又把花盆打翻了", "给你寄了点特产",
    "我们下个月去云南吧", "PPT 第三页再改一下", "这个 bug 复现不了", "代码已经合并了", "辛苦大家了🙏"};
const Pool kTranscripts = {"我晚点到，你们先吃", "明天早上八点楼下集合", "那个文件我已经发邮箱了",
                           "你到了给我打电话", "今天不回来吃饭了", "记得把钥匙带上", "会议改到下午三点",
                           "我在地铁上，信号不好", "好的没问题，就这么定了", "周末带孩子去公园"};
// Each name needs a dot: file() takes what follows the last one as the extension, and a name
// without a dot would be used whole.
const Pool kFiles = {"2025年度预算.xlsx", "项目方案v3.docx", "会议纪要.pdf", "合同扫描件.pdf", "设计稿.zip",
                     "照片.rar", "简历.pdf", "周报.pptx", "需求文档.docx", "发票.pdf", "装修报价单.xlsx"};
// Inserted unescaped into the title element by link(), so "<" and "&" have to stay out of these as
// well.
const Pool kLinkTitles = {"周末去哪儿玩？这10个地方值得一去", "一文读懂个税新政", "程序员的自我修养",
                          "年度账单出炉，快来看看你的", "春季养生指南", "新能源车怎么选？", "这份攻略请收好",
                          "公司年会报名通知", "关于调整作息时间的通知", "今晚8点直播预告"};
const Pool kLinkDescs = {"点击查看详情", "城市周边游攻略", "收藏起来慢慢看", "一图看懂", "速看！",
                         "转给需要的人"};
const Pool kCallTexts = {"通话时长 00:42", "通话时长 03:15", "通话时长 12:08", "已取消", "对方无应答",
                         "对方已拒绝"};

// An empty poiname is a deliberate case: the location then carries nothing but its label.
struct Place {
  const char* poiname;
  const char* label;
};
const std::vector<Place> kPlaces = {{"人民广场", "上海市黄浦区人民大道200号"},
                                    {"西湖", "浙江省杭州市西湖区龙井路1号"},
                                    {"三里屯太古里", "北京市朝阳区三里屯路19号"},
                                    {"天府广场", "四川省成都市青羊区人民南路一段"},
                                    {"深圳湾公园", "广东省深圳市南山区滨海大道"},
                                    {"", "江苏省南京市玄武区中山路18号"},
                                    {"外滩", "上海市黄浦区中山东一路"},
                                    {"", "湖北省武汉市洪山区珞喻路"}};

// Referred to by index into Cast::people. Chat::members holds such indexes, so people must not be
// reordered or removed once the rooms exist.
struct Person {
  std::string username;
  std::string name;  // how the others see this person
  bool contact = true;
};

// The kind decides who may speak, which bodies are generated, the weight in share_messages,
// whether a contact row is written and which message database is used.
enum class ChatKind { Direct, Room, Official, FileHelper, Stranger };

// Built in two steps: the add_* functions fill everything except `messages`, which stays 0 until
// share_messages runs over the complete list.
struct Chat {
  std::string talker;
  ChatKind kind = ChatKind::Direct;
  std::string name;                 // room name or the other party's name
  // Distinct indexes without the owner, whom write_address_book adds to the list. The order
  // matters, because next_speaker favours the first eight.
  std::vector<std::size_t> members;  // people indexes (rooms)
  // May remain 0 when there are fewer messages than chats; write_messages then skips the chat,
  // though its contact and room rows are still written.
  std::int64_t messages = 0;
};

struct Args {
  std::string root;
  std::int64_t messages = 20000;
  std::int64_t chats = 60;
  std::int64_t contacts = 150;
  std::uint64_t seed = 1;
};

// Accepts a whole non-negative decimal number. "12x" fails because parsing stops before the end,
// "-5" is parsed and then refused, and an empty or overflowing text fails in from_chars. `out` may
// have been changed even when the result is false.
bool parse_number(std::string_view text, std::int64_t& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && out >= 0;
}

// Expects the arguments without the program name, since the first word that has no leading dash
// becomes the root. A second such word or an unknown option fails, and a repeated option keeps its
// last value.
bool parse_args(const std::vector<std::string>& argv, Args& args) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (a == "--messages" || a == "--chats" || a == "--contacts" || a == "--seed") {
      // An option at the very end has no value to read, and argv[++i] below would run past the
      // vector.
      if (i + 1 >= argv.size()) return false;
      std::int64_t v = 0;
      if (!parse_number(argv[++i], v)) return false;
      if (a == "--messages") args.messages = v;
      else if (a == "--chats") args.chats = v;
      else if (a == "--contacts") args.contacts = v;
      else args.seed = static_cast<std::uint64_t>(v);
    } else if (!a.empty() && a[0] != '-' && args.root.empty()) {
      args.root = std::string(a);
    } else {
      return false;
    }
  }
  // At least one chat is needed because plan_chat_mix always makes a room; with zero chats the
  // remainder would be -1. Zero messages and zero contacts are accepted, the latter being raised
  // to a minimum there.
  return !args.root.empty() && args.chats >= 1;
}

// One surname and one given-name character, with a second given-name character seven times in ten.
// Names are not made unique; people are told apart by user name.
std::string chinese_name(Rng& rng) {
  std::string name = rng.pick(kSurnames) + rng.pick(kGiven);
  if (rng.chance(0.7)) name += rng.pick(kGiven);
  return name;
}

// The stored text of one generated message and its kind.
struct Generated {
  // Keeps its default in the branches of Generator::message that set nothing but the content.
  std::int64_t local_type = 1;
  std::string content;
  // Left empty for kinds without a file; write_messages then leaves the message's optional unset,
  // which is stored as NULL.
  std::string media_file;
  // Set only by chat_text. write_messages turns it into the recall columns and keeps the original
  // body.
  bool recalled = false;
  // Tells write_messages to consider a transcript, which needs the server id that is known there
  // and not here.
  bool voice = false;
};

// Turns random draws into message bodies. message() selects a kind and one helper per kind fills
// the Generated passed to it. The random generator is shared with the caller, so an extra draw in
// a helper changes every message that follows.
class Generator {
 public:
  Generator(Rng& rng, const std::vector<Person>& people) : rng_(rng), people_(people) {}

  // Six times in ten a single phrase, three in ten two phrases joined by a comma or a space, and
  // otherwise three to six lines, so that multi-line bodies occur too.
  std::string text() {
    const double r = rng_.unit();
    if (r < 0.6) return rng_.pick(kPhrases);
    if (r < 0.9) return rng_.pick(kPhrases) + (rng_.chance(0.5) ? "，" : " ") + rng_.pick(kPhrases);
    std::string out;
    const int lines = static_cast<int>(rng_.range(3, 6));
    for (int i = 0; i < lines; ++i) {
      if (i > 0) out += "\n";
      out += rng_.pick(kPhrases);
    }
    return out;
  }

  // One message of `chat` from the person named `from_name`: mostly text,
  // then media, shared content, calls, cards and notices in fixed shares.
  Generated message(const Chat& chat, const std::string& from_name, const std::string& from_username) {
    // The helpers return a reference to this local, and returning it from here copies the object,
    // so nothing refers to `g` after the call.
    Generated g;
    // One draw is compared with rising limits, so a kind's share is the distance to the limit
    // before it. With r = 0.80 the voice limit 0.79 is passed and 0.81 is not, giving a video;
    // videos are thus 2 % of messages.
    const double r = rng_.unit();
    // Official accounts leave here in both cases, so they send links or a greeting and never
    // media, calls or notices.
    if (chat.kind == ChatKind::Official) {
      if (r < 0.85) return link(g);
      g.content = "感谢关注" + chat.name + "！回复「帮助」查看更多服务。";
      return g;
    }
    // These limits have to stay in ascending order; one placed below its predecessor would make
    // its kind unreachable.
    if (r < 0.66) return chat_text(g, chat);
    if (r < 0.74) return image(g);
    if (r < 0.79) return voice(g, from_username);
    if (r < 0.81) return video(g);
    if (r < 0.86) return sticker(g, from_username);
    if (r < 0.865) return location(g);
    if (r < 0.895) return link(g);
    if (r < 0.91) return file(g);
    if (r < 0.935) return quote(g, chat);
    if (r < 0.94) return merged_forward(g, chat);
    if (r < 0.95) return call(g);
    if (r < 0.951) return contact_card(g, chat);
    if (r < 0.957) return system_notice(g, chat, from_name);
    if (r < 0.959) return recall_notice(g, chat, from_name);
    // The remaining 4.1 % are plain texts that, unlike those of chat_text, get no mention and are
    // never marked as recalled.
    g.content = text();
    return g;
  }

 private:
  // Returns an index into people_. Only rooms have members, so in other chats it may name anyone
  // in the cast, including people outside the address book.
  std::size_t pick_member(const Chat& chat) {
    if (!chat.members.empty()) return rng_.pick(chat.members);
    return rng_.below(people_.size());
  }

  Generated& chat_text(Generated& g, const Chat& chat) {
    g.content = text();
    // One room text in twenty starts with a mention. The member is drawn independently of the
    // speaker, so people can mention themselves.
    if (chat.kind == ChatKind::Room && rng_.chance(0.05)) {
      g.content = "@" + people_[rng_.pick(chat.members)].name + " " + g.content;
    }
    // One in 200 of these texts is recalled. The body stays as it is and the mark travels
    // separately.
    g.recalled = rng_.chance(0.005);
    return g;
  }

  Generated& image(Generated& g) {
    g.local_type = base_type::kImage;
    g.content = "<?xml version=\"1.0\"?>\n<msg>\n\t<img aeskey=\"" + rng_.hex(32) + "\" length=\"" +
                std::to_string(rng_.range(20000, 4000000)) + "\" md5=\"" + rng_.hex(32) +
                "\" cdnthumblength=\"" + std::to_string(rng_.range(3000, 9000)) + "\" />\n</msg>";
    // The directory and file names are drawn separately from the md5 in the body, so neither can
    // be derived from the other.
    g.media_file = "msg/attach/" + rng_.hex(32) + "/Img/" + rng_.hex(16) + ".dat";
    return g;
  }

  Generated& voice(Generated& g, const std::string& from_username) {
    g.local_type = base_type::kVoice;
    // Voice messages set this flag instead of a media_file, so their media column is NULL.
    g.voice = true;
    g.content = "<msg><voicemsg endflag=\"1\" length=\"" + std::to_string(rng_.range(2000, 40000)) +
                "\" voicelength=\"" + std::to_string(rng_.range(1000, 59000)) + "\" fromusername=\"" +
                from_username + "\" /></msg>";
    return g;
  }

  Generated& video(Generated& g) {
    g.local_type = base_type::kVideo;
    g.content = "<?xml version=\"1.0\"?>\n<msg>\n\t<videomsg aeskey=\"" + rng_.hex(32) + "\" playlength=\"" +
                std::to_string(rng_.range(3, 180)) + "\" length=\"" + std::to_string(rng_.range(100000, 50000000)) +
                "\" md5=\"" + rng_.hex(32) + "\" />\n</msg>";
    g.media_file = "msg/video/" + rng_.hex(16) + ".mp4";
    return g;
  }

  Generated& sticker(Generated& g, const std::string& from_username) {
    g.local_type = base_type::kSticker;
    g.content = "<msg><emoji fromusername=\"" + from_username + "\" type=\"2\" md5=\"" + rng_.hex(32) +
                "\" len=\"" + std::to_string(rng_.range(2000, 90000)) + "\" width=\"240\" height=\"240\" /></msg>";
    return g;
  }

  Generated& location(Generated& g) {
    // Two of the eight places have no poiname, so about one location message in four exercises
    // that case.
    const Place& p = kPlaces[rng_.below(kPlaces.size())];
    g.local_type = base_type::kLocation;
    g.content = "<?xml version=\"1.0\"?>\n<msg>\n\t<location x=\"31.2" + rng_.hex(4) + "\" y=\"121.4" + rng_.hex(4) +
                "\" scale=\"15\" label=\"" + p.label + "\" maptype=\"roadmap\" poiname=\"" + p.poiname +
                "\" poiid=\"\" />\n</msg>";
    return g;
  }

  Generated& file(Generated& g) {
    const std::string& name = rng_.pick(kFiles);
    // appmsg_type puts the sub-type in the upper 32 bits and the shared base type in the lower
    // ones. The body repeats the sub-type as a literal in its type element, so the two must be
    // changed together; the same holds for link, quote and merged_forward.
    g.local_type = appmsg_type(shared_type::kFile);
    g.content = "<?xml version=\"1.0\"?>\n<msg>\n\t<appmsg appid=\"\" sdkver=\"0\">\n\t\t<title>" + name +
                "</title>\n\t\t<type>6</type>\n\t\t<appattach>\n\t\t\t<totallen>" +
                std::to_string(rng_.range(10000, 30000000)) + "</totallen>\n\t\t\t<fileext>" +
                name.substr(name.rfind('.') + 1) + "</fileext>\n\t\t</appattach>\n\t</appmsg>\n</msg>";
    // The path depends on nothing but the file name, so messages with the same pool entry share
    // one path.
    g.media_file = "msg/file/" + name;
    return g;
  }

  Generated& merged_forward(Generated& g, const Chat& chat) {
    g.local_type = appmsg_type(shared_type::kMergedForward);
    // Both picks are independent and may give the same person. Copies are kept because each name
    // appears in the title and again in the description.
    const std::string a = people_[pick_member(chat)].name;
    const std::string b = people_[pick_member(chat)].name;
    // Rooms get a fixed title, other chats one naming both people.
    const std::string title = chat.kind == ChatKind::Room ? "群聊的聊天记录" : a + "和" + b + "的聊天记录";
    g.content = "<msg><appmsg appid=\"\" sdkver=\"0\"><title>" + title + "</title><des>" + a + ": " +
                rng_.pick(kPhrases) + "\n" + b + ": " + rng_.pick(kPhrases) +
                "</des><type>19</type><recorditem><![CDATA[<recordinfo><datalist count=\"2\"/></recordinfo>]]>"
                "</recorditem></appmsg></msg>";
    return g;
  }

  Generated& call(Generated& g) {
    g.local_type = base_type::kCall;
    g.content = "<voipmsg type=\"VoIPBubbleMsg\"><VoIPBubbleMsg><msg><![CDATA[" + rng_.pick(kCallTexts) +
                "]]></msg><room_type>" + std::to_string(rng_.range(0, 1)) + "</room_type></VoIPBubbleMsg></voipmsg>";
    return g;
  }

  Generated& contact_card(Generated& g, const Chat& chat) {
    // The card shows a member in a room and someone from the whole cast elsewhere; it may even be
    // the sender.
    const Person& p = people_[pick_member(chat)];
    g.local_type = base_type::kContactCard;
    g.content = "<?xml version=\"1.0\"?>\n<msg username=\"" + p.username + "\" nickname=\"" + p.name +
                "\" certflag=\"0\" />";
    return g;
  }

  Generated& recall_notice(Generated& g, const Chat& chat, const std::string& from_name) {
    g.local_type = base_type::kSystemMessage;
    // The newmsgid is a random number, not the id of an earlier message. Shifting by two keeps it
    // below 2^62, so it fits a signed 64-bit integer.
    g.content = "<sysmsg type=\"revokemsg\"><revokemsg><session>" + chat.talker + "</session><newmsgid>" +
                std::to_string(rng_.next() >> 2) + "</newmsgid><replacemsg><![CDATA[" +
                (from_name == "你" ? from_name : "\"" + from_name + "\" ") +
                "撤回了一条消息]]></replacemsg></revokemsg></sysmsg>";
    return g;
  }

  Generated& link(Generated& g) {
    g.local_type = appmsg_type(shared_type::kLink);
    g.content = "<?xml version=\"1.0\"?>\n<msg>\n\t<appmsg appid=\"\" sdkver=\"0\">\n\t\t<title>" +
                rng_.pick(kLinkTitles) + "</title>\n\t\t<des>" + rng_.pick(kLinkDescs) +
                "</des>\n\t\t<type>5</type>\n\t\t<url>https://mp.weixin.qq.com/s/" + rng_.alnum(22) +
                "</url>\n\t</appmsg>\n</msg>";
    return g;
  }

  Generated& quote(Generated& g, const Chat& chat) {
    g.local_type = appmsg_type(shared_type::kQuote);
    const Person& author = people_[pick_member(chat)];
    // Drawn first and possibly replaced below, which leaves three forms: a plain phrase, image
    // markup, or a phrase with a sender prefix as stored in rooms.
    std::string quoted = rng_.pick(kPhrases);
    if (rng_.chance(0.15)) {
      // Escaped because the quoted body is text inside the content element; unescaped it would
      // become child elements of the quoting message. The refermsg type stays 1 in this form too.
      quoted = "&lt;msg&gt;&lt;img aeskey=\"" + rng_.hex(16) + "\" /&gt;&lt;/msg&gt;";
    } else if (chat.kind == ChatKind::Room && rng_.chance(0.5)) {
      // Reached when the image form was not chosen, so about 42 % of quotes in rooms have the
      // prefix (0.85 * 0.5).
      quoted = author.username + ":\n" + quoted;
    }
    g.content = "<msg><appmsg appid=\"\" sdkver=\"0\"><title>" + rng_.pick(kPhrases) +
                "</title><type>57</type><refermsg><type>1</type><svrid>" + std::to_string(rng_.next() >> 2) +
                "</svrid><chatusr>" + author.username + "</chatusr><displayname>" + author.name +
                "</displayname><content>" + quoted + "</content></refermsg></appmsg></msg>";
    return g;
  }

  Generated& system_notice(Generated& g, const Chat& chat, const std::string& from_name) {
    g.local_type = base_type::kSystemNotice;
    // Chats without members get one of three plain sentences and return here, because the notices
    // further down are about joining or renaming a room.
    if (chat.kind != ChatKind::Room) {
      const double r = rng_.unit();
      g.content = r < 0.4   ? "你已添加了" + chat.name + "，现在可以开始聊天了。"
                  : r < 0.7 ? "\"" + chat.name + "\" 拍了拍我"
                            : "以上是打招呼的内容";
      return g;
    }
    const double r = rng_.unit();
    // Half of the room notices are invitations, then 20 % renames, 15 % joins by QR code and 15 %
    // invitations by the owner.
    if (r < 0.5) {
      const Person& inviter = people_[pick_member(chat)];
      std::string members;
      // One to three invited people, drawn with repetition, so the same name can appear twice or
      // be the inviter's.
      const int n = static_cast<int>(rng_.range(1, 3));
      for (int i = 0; i < n; ++i) {
        const Person& p = people_[pick_member(chat)];
        members += "<member><username><![CDATA[" + p.username + "]]></username><nickname><![CDATA[" + p.name +
                   "]]></nickname></member>";
      }
      // The template holds $username$ and $names$, and the link_list has one entry under each of
      // these names with the people to put there. A placeholder renamed on one side no longer
      // finds its entry. The separator joins several invited names.
      g.content =
          "<sysmsg type=\"sysmsgtemplate\"><sysmsgtemplate><content_template type=\"tmpl_type_profile\">"
          "<plain><![CDATA[]]></plain><template><![CDATA[\"$username$\"邀请\"$names$\"加入了群聊]]></template>"
          "<link_list><link name=\"username\" type=\"link_profile\"><memberlist><member><username><![CDATA[" +
          inviter.username + "]]></username><nickname><![CDATA[" + inviter.name +
          "]]></nickname></member></memberlist></link><link name=\"names\" type=\"link_profile\"><memberlist>" +
          members +
          "</memberlist><separator><![CDATA[、]]></separator></link></link_list></content_template>"
          "</sysmsgtemplate></sysmsg>";
    } else if (r < 0.7) {
      // The owner appears as a bare "你" while other names are quoted, the same distinction
      // recall_notice makes.
      g.content = (from_name == "你" ? from_name : "\"" + from_name + "\"") + "修改群名为“" + chat.name + "”";
    } else if (r < 0.85) {
      const Person& p = people_[pick_member(chat)];
      // Here $adder$ is a random member and $from$ is always the owner, shown as "你".
      g.content =
          "<sysmsg type=\"sysmsgtemplate\"><sysmsgtemplate><content_template type=\"tmpl_type_profile\">"
          "<plain><![CDATA[]]></plain><template><![CDATA[\"$adder$\"通过扫描\"$from$\"分享的二维码加入群聊]]>"
          "</template><link_list><link name=\"adder\" type=\"link_profile\"><memberlist><member><username>"
          "<![CDATA[" + p.username + "]]></username><nickname><![CDATA[" + p.name +
          "]]></nickname></member></memberlist></link><link name=\"from\" type=\"link_profile\"><memberlist>"
          "<member><username><![CDATA[" + kOwnWxid + "]]></username><nickname><![CDATA[你]]></nickname>"
          "</member></memberlist></link></link_list></content_template></sysmsgtemplate></sysmsg>";
    } else {
      g.content = "你邀请\"" + people_[pick_member(chat)].name + "\"加入了群聊";
    }
    return g;
  }

  // Both are references to the caller's objects, which have to outlive the generator.
  Rng& rng_;
  const std::vector<Person>& people_;
};

// Message times of one chat: random days in its active window, more in the
// day and evening than at night, in ascending order.
std::vector<std::int64_t> message_times(Rng& rng, std::int64_t count, std::int64_t first_day) {
  // One weight per hour, adding up to 170. An hour's chance is its weight over that sum, for
  // example 14 / 170 for 20:00. The hours are counted from UTC midnight.
  static const int kHourWeights[24] = {2, 1, 1, 1, 1, 1, 2, 4, 8, 10, 10, 9, 10, 9, 9, 9, 9, 9, 10, 12, 14, 14, 10, 5};
  int total = 0;
  for (int w : kHourWeights) total += w;
  std::vector<std::int64_t> times;
  times.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    // first_day must not exceed kDays - 1. Days are drawn evenly, so the hour weights alone shape
    // the distribution within a day.
    const std::int64_t day = rng.range(first_day, kDays - 1);
    // Walks the weights until the draw fits. A draw of 10 uses up the 9 held by hours 0 to 6, and
    // the remaining 1 is below hour 7's weight of 4, so the hour is 7. The draw is below the
    // total, so the walk ends within the table.
    int pick = static_cast<int>(rng.below(static_cast<std::uint64_t>(total)));
    int hour = 0;
    while (pick >= kHourWeights[hour]) pick -= kHourWeights[hour++];
    times.push_back(kStart + day * 86400 + hour * 3600 + rng.range(0, 3599));
  }
  // Sorting makes the messages of a chat come out in time order. Equal times are possible and are
  // kept.
  std::sort(times.begin(), times.end());
  return times;
}

// How many chats of each kind, and how many address-book contacts.
struct ChatMix {
  // The five chat counts add up to the number of chats asked for; `contacts` is counted
  // separately.
  std::int64_t rooms = 0;
  std::int64_t officials = 0;
  std::int64_t filehelper = 0;
  std::int64_t strangers = 0;
  std::int64_t direct = 0;
  std::int64_t contacts = 0;
};

// About three chats in ten are rooms; a few official accounts, strangers and
// the file helper; one contact at least for every one-to-one chat.
ChatMix plan_chat_mix(const Args& args) {
  ChatMix mix;
  // For 60 chats and 150 contacts: 18 rooms leave 42, 4 official accounts leave 38, the file
  // helper leaves 37, 1 stranger leaves 36, and those are the one-to-one chats.
  mix.rooms = std::max<std::int64_t>(1, args.chats * 3 / 10);
  std::int64_t left = args.chats - mix.rooms;
  // The lower limit of one applies only with more than two chats left, so tiny histories keep
  // their one-to-one chats. The outer min keeps the remainder from going negative.
  mix.officials = std::min<std::int64_t>(left, std::max<std::int64_t>(left > 2 ? 1 : 0, args.chats / 15));
  left -= mix.officials;
  mix.filehelper = left >= 3 ? 1 : 0;
  left -= mix.filehelper;
  mix.strangers = std::min<std::int64_t>(left, args.chats / 40);
  left -= mix.strangers;
  mix.direct = left;
  // add_direct_chats needs a different friend for each chat, so there cannot be fewer contacts
  // than one-to-one chats. The minimum of 3 also keeps the friend list from being empty when the
  // rooms draw from it.
  mix.contacts = std::max<std::int64_t>({args.contacts, mix.direct, 3});
  return mix;
}

// User names handed out so far; every new one is made unique.
class UserNames {
 public:
  explicit UserNames(Rng& rng) : rng_(rng) {}
  // Inserting tests and records the name in one step. On a clash a random character is appended
  // and the insert is tried again, so extra numbers are drawn only when a name was taken.
  std::string unique(std::string name) {
    while (!used_.insert(name).second) name += rng_.alnum(1);
    return name;
  }

 private:
  Rng& rng_;
  std::unordered_set<std::string> used_;
};

// Everyone the history mentions: the address book first (`friends` people),
// then group members who are not contacts.
struct Cast {
  // The first `friends` entries match contact_rows index by index; the people from outside the
  // address book come after them.
  std::vector<Person> people;
  std::vector<morvane::history::Contact> contact_rows;
  // Marks that boundary: drawing an index below it always yields someone from the address book.
  std::size_t friends = 0;
};

// One address-book contact: a name in one of the usual styles, sometimes a
// remark and an alias, and now and then a stranger, a blocked, a deleted or
// an enterprise contact.
morvane::history::Contact address_book_contact(Rng& rng, UserNames& names) {
  morvane::history::Contact c;
  // Shared by the nickname and the remark, so the two agree on who the person is.
  const std::string real = chinese_name(rng);
  c.username = names.unique(rng.chance(0.8) ? "wxid_" + rng.alnum(14) : "wx" + rng.alnum(8));
  // Nickname styles: 55 % the real name, 15 % a short form, 15 % an English name with a surname,
  // 10 % a pinyin nickname and 5 % a decorated real name.
  const double style = rng.unit();
  if (style < 0.55) c.nick_name = real;
  else if (style < 0.7) c.nick_name = "小" + rng.pick(kGiven);
  else if (style < 0.85) c.nick_name = rng.pick(kEnglish) + " " + rng.pick(kSurnames);
  else if (style < 0.95) c.nick_name = rng.pick(kPinyinNicks);
  else c.nick_name = rng.pick(kNickDecor) + real;
  if (rng.chance(0.35)) c.remark = real + rng.pick(kRemarkSuffix);
  if (rng.chance(0.3)) c.alias = "a" + rng.alnum(7);
  // At most one special case applies per contact, together about 6 %. The other 94 % take the last
  // branch with flag 3.
  const double kind = rng.unit();
  if (kind < 0.02) c.local_type = 3;
  else if (kind < 0.03) c.flag = 8388608 | 3;
  else if (kind < 0.05) c.delete_flag = 1;
  else if (kind < 0.06) {
    // Replaces the first user name, which stays reserved in `names`. Half of these contacts also
    // lose their nickname, so a row can have neither nickname nor remark.
    c.username = names.unique(rng.alnum(10) + "@openim");
    c.local_type = 5;
    if (rng.chance(0.5)) c.nick_name.clear();
  } else {
    c.flag = 3;
  }
  return c;
}

Cast make_cast(Rng& rng, UserNames& names, std::int64_t contacts) {
  Cast cast;
  for (std::int64_t i = 0; i < contacts; ++i) {
    morvane::history::Contact c = address_book_contact(rng, names);
    // The display name is the remark, else the nickname, else the user name, so it is never empty.
    // It is copied before the row is moved from below.
    cast.people.push_back(
        Person{c.username, c.remark.empty() ? (c.nick_name.empty() ? c.username : c.nick_name) : c.remark});
    cast.contact_rows.push_back(std::move(c));
  }
  cast.friends = cast.people.size();
  // One outsider for every three contacts, but at least five: 150 contacts give 50 outsiders and a
  // cast of 200.
  const std::int64_t outsiders = std::max<std::int64_t>(5, contacts / 3);
  for (std::int64_t i = 0; i < outsiders; ++i) {
    cast.people.push_back(Person{names.unique("wxid_" + rng.alnum(14)), chinese_name(rng), false});
  }
  return cast;
}

// Rooms: the first is the company room of up to 300 members, then the named
// topics, then topics with a city; members are mostly friends.
void add_rooms(Rng& rng, UserNames& names, const Cast& cast, std::int64_t count, std::vector<Chat>& chats) {
  const std::vector<Person>& people = cast.people;
  for (std::int64_t i = 0; i < count; ++i) {
    Chat c;
    c.kind = ChatKind::Room;
    c.talker = names.unique(std::to_string(rng.range(10000000000LL, 59999999999LL)) + "@chatroom");
    // This room ends up as chats[0], and other code relies on that: share_messages gives it the
    // largest fixed share, write_address_book always names it and write_chat_settings leaves it
    // alone.
    if (i == 0) {
      c.name = "公司全员群";
    } else if (static_cast<std::size_t>(i - 1) < kRoomTopics.size()) {
      c.name = kRoomTopics[static_cast<std::size_t>(i - 1)];
    } else {
      c.name = rng.pick(kCities) + rng.pick(kRoomTopics) + std::to_string(i);
    }
    // No size may exceed the number of people, or the loop below could never collect enough
    // different members. The cast has at least eight people, so the range starting at 3 is valid.
    const std::size_t size = i == 0 ? std::min<std::size_t>(people.size(), 300)
                                    : static_cast<std::size_t>(rng.range(3, std::min<std::int64_t>(60, people.size())));
    std::unordered_set<std::size_t> picked;
    while (picked.size() < size) {
      // Mostly friends; about one member in five is not in the address book.
      const std::size_t p = rng.chance(0.8) ? rng.below(cast.friends) : rng.below(people.size());
      // A repeated pick is dropped and drawn again. The vector keeps the order of drawing, which
      // the set does not have, and that order decides who talks most.
      if (picked.insert(p).second) c.members.push_back(p);
    }
    chats.push_back(std::move(c));
  }
}

// One-to-one chats with friends picked in a shuffled order.
void add_direct_chats(Rng& rng, const Cast& cast, std::int64_t count, std::vector<Chat>& chats) {
  // Shuffles all friend indexes and takes the first `count`, so no friend gets two chats. `count`
  // must not exceed cast.friends, which plan_chat_mix ensures.
  std::vector<std::size_t> order(cast.friends);
  for (std::size_t i = 0; i < cast.friends; ++i) order[i] = i;
  for (std::size_t i = cast.friends; i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
  for (std::int64_t i = 0; i < count; ++i) {
    const Person& p = cast.people[order[static_cast<std::size_t>(i)]];
    chats.push_back(Chat{p.username, ChatKind::Direct, p.name, {}, 0});
  }
}

// Official accounts, every seventh deleted; returns their contact rows.
std::vector<morvane::history::Contact> add_officials(Rng& rng, UserNames& names, std::int64_t count,
                                                    std::vector<Chat>& chats) {
  std::vector<morvane::history::Contact> rows;
  for (std::int64_t i = 0; i < count; ++i) {
    morvane::history::Contact c;
    c.username = names.unique("gh_" + rng.hex(12));
    c.nick_name = kOfficials[static_cast<std::size_t>(i) % kOfficials.size()];
    c.verify_flag = 8;
    c.flag = 3;
    // Hits i = 6, 13, 20 and so on, so with fewer than seven official accounts none is deleted.
    if (i % 7 == 6) c.delete_flag = 1;
    chats.push_back(Chat{c.username, ChatKind::Official, c.nick_name, {}, 0});
    rows.push_back(std::move(c));
  }
  return rows;
}

void add_strangers(Rng& rng, UserNames& names, std::int64_t count, std::vector<Chat>& chats) {
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string u = names.unique("wxid_" + rng.alnum(14));
    // The user name doubles as the chat name. write_address_book may later give the stranger a
    // nickname, but this entry does not learn of it.
    chats.push_back(Chat{u, ChatKind::Stranger, u, {}, 0});
  }
}

// Message counts: the first room takes 27 %, the others a long-tailed share each.
void share_messages(Rng& rng, std::int64_t messages, std::vector<Chat>& chats) {
  // With one chat the code below would have no weights to divide by and would take a remainder by
  // zero.
  if (chats.size() == 1) {
    chats[0].messages = messages;
    return;
  }
  // Integer division rounds down: 20000 messages give 5400 here and leave 14600 for the other
  // chats.
  chats[0].messages = messages * 27 / 100;
  const std::int64_t remaining = messages - chats[0].messages;
  const auto n_chats = static_cast<std::int64_t>(chats.size());
  std::vector<double> weights(chats.size(), 0.0);
  double sum = 0;
  for (std::size_t i = 1; i < chats.size(); ++i) {
    // Ranks are drawn independently and may repeat. A weight falls with rank^1.1, so a few low
    // ranks take much of the total; at equal rank a room weighs twice a one-to-one chat and an
    // official account a fifth of it.
    const double rank = static_cast<double>(rng.range(1, n_chats));
    const double factor = chats[i].kind == ChatKind::Room ? 2.0 : chats[i].kind == ChatKind::Official ? 0.2 : 1.0;
    weights[i] = factor / std::pow(rank, 1.1);
    sum += weights[i];
  }
  std::int64_t given = 0;
  for (std::size_t i = 1; i < chats.size(); ++i) {
    // With enough messages each chat gets one plus its share rounded down; taking n_chats off
    // first keeps the sum below `remaining`. Otherwise the first chats get one each: 50 messages
    // in 60 chats leave 37 after the first room, so chats 1 to 37 get one and the rest none.
    const std::int64_t n = remaining >= n_chats
                               ? 1 + static_cast<std::int64_t>((remaining - n_chats) * weights[i] / sum)
                               : (static_cast<std::int64_t>(i) <= remaining ? 1 : 0);
    chats[i].messages = n;
    given += n;
  }
  // Hands out what rounding left over, one at a time, cycling through the chats but skipping the
  // first. With four chats i runs 1, 2, 3, 1 and so on, and the total ends exactly at `messages`.
  for (std::size_t i = 1; given < remaining; i = i % (chats.size() - 1) + 1, ++given) ++chats[i].messages;
}

// The contact rows, then per chat the stranger's row (for half of them) and
// each room's row and member list; one room in five has no name of its own.
Status write_address_book(HistoryWriter& w, Rng& rng, const Cast& cast,
                          const std::vector<morvane::history::Contact>& officials, const std::vector<Chat>& chats) {
  for (const auto& rows : {&cast.contact_rows, &officials}) {
    for (const auto& c : *rows) {
      MORVANE_TRY(w.contact(c));
    }
  }
  for (std::size_t i = 0; i < chats.size(); ++i) {
    const Chat& c = chats[i];
    // The chance is drawn only for strangers, as the kind is tested first. The other half have
    // messages but no contact row.
    if (c.kind == ChatKind::Stranger && rng.chance(0.5)) {
      morvane::history::Contact row{.username = c.talker, .nick_name = chinese_name(rng), .local_type = 3};
      MORVANE_TRY(w.contact(row));
    }
    if (c.kind != ChatKind::Room) continue;
    // The first room is never unnamed. An unnamed room keeps its name in Chat, so notices and
    // remarks can still mention it.
    const bool unnamed = i > 0 && rng.chance(0.2);
    morvane::history::Contact row{.username = c.talker, .nick_name = unnamed ? "" : c.name, .local_type = 2};
    MORVANE_TRY(w.contact(row));
    // c.members leaves the owner out, so the account's own user name is put first here.
    std::vector<std::string> members = {kOwnWxid};
    for (std::size_t m : c.members) members.push_back(cast.people[m].username);
    // The account owns every other room, more than anyone else.
    const std::string owner = i % 2 == 0 ? std::string(kOwnWxid) : cast.people[rng.pick(c.members)].username;
    // The room's owner is either the account itself or one of c.members, so it always appears in
    // the member list.
    MORVANE_TRY(w.chat_room({.username = c.talker, .owner = owner, .members = members}));
  }
  return morvane::Unit{};
}

// Chat settings made in the desktop application: a few chats blocked,
// deleted or archived, and some renamed (one to an empty name).
Status write_chat_settings(HistoryWriter& w, Rng& rng, const std::vector<Chat>& chats) {
  // Leaves out the first room and the file helper, so these two are never hidden or renamed.
  std::vector<std::size_t> eligible;
  for (std::size_t i = 1; i < chats.size(); ++i) {
    if (chats[i].kind != ChatKind::FileHelper) eligible.push_back(i);
  }
  for (std::size_t i = eligible.size(); i > 1; --i) std::swap(eligible[i - 1], eligible[rng.below(i)]);
  // Three percent, but at least one. For 60 chats 58 are eligible and the share is 1: after the
  // shuffle the first is blocked, the second deleted, the third archived, the fourth gets an empty
  // name and the next two are renamed.
  const std::size_t share = std::max<std::size_t>(1, eligible.size() * 3 / 100);
  for (std::size_t k = 0; k < eligible.size(); ++k) {
    const Chat& c = chats[eligible[k]];
    // Chats past the last limit keep this success value and get no setting. As each position
    // matches one branch, no chat gets two settings. With very few eligible chats the later
    // settings do not occur.
    Status s = morvane::Unit{};
    if (k < share) s = w.hide(ChatList::Block, c.talker);
    else if (k < 2 * share) s = w.hide(ChatList::Deleted, c.talker);
    else if (k < 3 * share) s = w.hide(ChatList::Archive, c.talker);
    else if (k == 3 * share) s = w.chat_remark(c.talker, "");
    else if (k < 5 * share + 1) {
      s = w.chat_remark(c.talker, c.kind == ChatKind::Room ? c.name + "（重要）" : c.name + "-常联系");
    }
    MORVANE_TRY(s);
  }
  return morvane::Unit{};
}

// Who sends the next message of a chat, as the others see them and by user name.
struct Speaker {
  // The name goes into notices and recall texts, the user name into markup attributes, and the
  // sender into the stored row.
  bool self = false;
  std::string sender;    // the member's user name in rooms, else empty
  std::string name;      // "你" for the owner
  std::string username;  // the owner's, the member's or the chat's
};

Speaker next_speaker(Rng& rng, const std::vector<Person>& people, const Chat& c) {
  Speaker s;
  switch (c.kind) {
    case ChatKind::Room:
      s.self = rng.chance(0.12);
      if (!s.self) {
        // A few members do most of the talking.
        const std::size_t k = c.members.size();
        // With 200 members each of the first eight speaks about 7.7 % of the time (0.6 / 8 + 0.4 /
        // 200) and the others 0.2 %. In rooms of fewer than eight the min keeps the index valid.
        const std::size_t idx = rng.chance(0.6) ? rng.below(std::min<std::size_t>(k, 8)) : rng.below(k);
        s.sender = people[c.members[idx]].username;
        s.name = people[c.members[idx]].name;
      }
      break;
    case ChatKind::Direct:
    case ChatKind::Stranger:
      s.self = rng.chance(0.45);
      if (!s.self) s.name = c.name;
      break;
    case ChatKind::Official:
      s.name = c.name;
      // Official accounts never set `self`, so the owner does not write in these chats.
      break;
    case ChatKind::FileHelper:
      s.self = true;
      break;
  }
  if (s.self) {
    s.name = "你";
    s.username = kOwnWxid;
  } else {
    // Outside rooms the sender is empty and the other party is the chat itself, so its talker name
    // is used.
    s.username = s.sender.empty() ? c.talker : s.sender;
  }
  return s;
}

// A voice message gets a transcript six times in ten (one in ten of those
// revised) and a pending entry once in ten.
Status write_transcript(HistoryWriter& w, Rng& rng, const std::string& talker, std::int64_t server_id) {
  // One draw covers three outcomes: below 0.6 a transcript, from 0.6 to 0.7 a pending entry, and
  // above that no row.
  const double r = rng.unit();
  if (r < 0.6) {
    morvane::history::Transcript tr{.talker = talker, .server_id = server_id, .text = rng.pick(kTranscripts)};
    if (rng.chance(0.1)) tr.revised_text = rng.pick(kTranscripts);
    return w.transcript(tr);
  }
  // The text stays unset, which tells a pending entry from a finished one with its default status
  // "done".
  if (r < 0.7) return w.transcript({.talker = talker, .server_id = server_id, .status = "pending"});
  return morvane::Unit{};
}

// Every chat's messages in time order. Markup bodies are mostly stored
// compressed, text now and then; official accounts have a database of their
// own and the others are split into two databases at the middle of the span.
Status write_messages(HistoryWriter& w, Rng& rng, const std::vector<Person>& people, const std::vector<Chat>& chats) {
  Generator gen(rng, people);
  // Falls on 2025-01-01 00:00 UTC. A message at exactly this second goes to the second database.
  const std::int64_t midpoint = kStart + kDays * 86400 / 2;
  // Grows by 1 to 5000 per message across all chats, so ids never repeat. They follow the order of
  // writing, and a later chat has higher ids even for older messages.
  std::int64_t server_id = 6000000000000000000LL;
  for (const Chat& c : chats) {
    if (c.messages == 0) continue;
    // Chats with more than 2000 messages span the full period. Smaller ones start on a day up to
    // 547, which leaves at least 183 days to spread over.
    const std::int64_t first_day = c.messages > 2000 ? 0 : rng.range(0, kDays * 3 / 4);
    for (std::int64_t t : message_times(rng, c.messages, first_day)) {
      Message m;
      m.talker = c.talker;
      m.create_time = t;
      // Set here rather than left to the writer, so the transcript written below can refer to the
      // same id.
      m.server_id = (server_id += static_cast<std::int64_t>(rng.range(1, 5000)));
      Speaker from = next_speaker(rng, people, c);
      m.self = from.self;
      // Only `sender` is moved out; `name` and `username` are still needed for the body and the
      // recall text.
      m.sender = std::move(from.sender);
      Generated g = gen.message(c, from.name, from.username);
      m.local_type = g.local_type;
      m.content = std::move(g.content);
      // Notices come from no member, so the sender is cleared and no prefix can be stored before
      // them. This has to wait until the body exists, as some notices mention who acted.
      if (g.local_type == base_type::kSystemNotice || g.local_type == base_type::kSystemMessage) m.sender.clear();
      if (!g.media_file.empty()) m.media_file = std::move(g.media_file);
      if (g.recalled) {
        m.recalled = true;
        // Only plain texts are ever recalled, so the original type is fixed.
        m.orig_type = base_type::kText;
        m.recall_time = t + rng.range(5, 110);
        m.recall_text = m.self ? "你撤回了一条消息" : "\"" + from.name + "\" 撤回了一条消息";
      }
      // System notices count as text here even though some of them hold a markup template, so they
      // are seldom compressed.
      const bool xml = m.local_type != base_type::kText && m.local_type != base_type::kSystemNotice;
      // Markup is compressed 7 times in 10 and text 8 times in 100, so readers meet both storage
      // forms for both. Exactly one chance is drawn per message, because the side whose condition
      // fails stops before its draw.
      m.body = (xml && rng.chance(0.7)) || (!xml && rng.chance(0.08)) ? Body::Zstd : Body::Text;
      m.db = c.kind == ChatKind::Official ? "message/biz_message_0.dec.db"
             : t < midpoint              ? "message/message_0.dec.db"
                                         : "message/message_1.dec.db";
      MORVANE_TRY(w.message(m));
      if (g.voice) {
        MORVANE_TRY(write_transcript(w, rng, c.talker, *m.server_id));
      }
    }
  }
  return morvane::Unit{};
}

// Exit code 1 means that writing failed; bad arguments give 2 in main.
int fail(const std::string& text) {
  std::fprintf(stderr, "make_history: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(morvane::platform::arguments(argc, argv), args)) {
    std::fprintf(stderr,
                 "usage: make_history <data-root> [--messages N] [--chats N] [--contacts N] [--seed N]\n");
    return 2;
  }
  const auto started = std::chrono::steady_clock::now();
  // The multiplication moves neighbouring seeds far apart, and the constant added gives seed 0 a
  // non-zero start.
  Rng rng{args.seed * 0x2545F4914F6CDD1DULL + 12345};

  // Planning: who is in the history, which chats there are and how many
  // messages each holds. The order of the steps is the order the random
  // numbers are drawn in, so it fixes the history a seed gives.
  const ChatMix mix = plan_chat_mix(args);
  // One instance serves contacts, rooms, official accounts and strangers, so a user name is unique
  // across all of them.
  UserNames names(rng);
  const Cast cast = make_cast(rng, names, mix.contacts);
  std::vector<Chat> chats;
  // Rooms have to come first, because the first chat in the list is treated as the company room
  // from here on.
  add_rooms(rng, names, cast, mix.rooms, chats);
  add_direct_chats(rng, cast, mix.direct, chats);
  const std::vector<morvane::history::Contact> officials = add_officials(rng, names, mix.officials, chats);
  // This chat has a fixed talker name and gets no contact row from write_address_book.
  if (mix.filehelper > 0) chats.push_back(Chat{"filehelper", ChatKind::FileHelper, "文件传输助手", {}, 0});
  add_strangers(rng, names, mix.strangers, chats);
  // Must follow the last added chat: shares depend on the length of the list, and a chat added
  // later would keep 0 messages.
  share_messages(rng, args.messages, chats);

  // Writing.
  HistoryOptions options;
  options.own_wxid = kOwnWxid;
  // Leaves "my_wxid" out of config.json, so there the account id appears only inside the data_dir
  // path.
  options.config_my_wxid = false;
  options.config_extra = {{"data_dir", std::string("C:\\Users\\morvane\\Documents\\xwechat_files\\") + kOwnWxid + "_c3f1"},
                          {"onboarding_done", true}};
  HistoryWriter w(morvane::platform::path_from_utf8(args.root), options);
  // Full-text and resource databases sit next to the message databases.
  const std::vector<std::pair<std::string, std::string>> hooks = {
      {"message/message_fts.dec.db", "CREATE TABLE IF NOT EXISTS Msg_fts (message_content, create_time)"},
      {"message/message_resource.dec.db", "CREATE TABLE IF NOT EXISTS MessageResourceInfo (message_id, packed_info)"},
  };
  // Each step runs only if the one before succeeded, because the writer cannot be used after an
  // error. The first error text is kept and reported once below.
  Status written = w.open();
  if (written) written = write_address_book(w, rng, cast, officials, chats);
  if (written) written = write_chat_settings(w, rng, chats);
  if (written) written = write_messages(w, rng, cast.people, chats);
  if (written) written = w.finish(hooks);
  if (!written) return fail(written.error());

  // Measured from before the planning, so the time covers generating the history as well as
  // writing it.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The contact count is the size of the address book; rows for official accounts, rooms and
  // strangers are not included.
  std::fprintf(stderr,
               "make_history: %lld messages in %zu chats (%lld rooms, largest %lld messages), %lld contacts, "
               "seed %llu, written to %s in %.1f s\n",
               static_cast<long long>(w.message_count()), chats.size(), static_cast<long long>(mix.rooms),
               static_cast<long long>(chats[0].messages), static_cast<long long>(mix.contacts),
               static_cast<unsigned long long>(args.seed), args.root.c_str(), seconds);
  return 0;
}
