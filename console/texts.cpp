// Compiled with the GBK execution character set: the literals below are
// written in UTF-8 for whoever edits them, and the compiler stores them as
// GBK bytes (a character outside GBK fails the build). The static_asserts
// check the stored bytes: each text's size and line structure are fixed.
#include "texts.hpp"

#include <algorithm>

namespace {

// clang-format off
// One sentence a line, so that a changed sentence shows as one changed line.
constexpr std::string_view text_1 =
    "妹妹，指同一父母所生、比自己年幼的女子，也泛指同辈亲属中年纪较小的女性。"
    "日语把妹妹称作“imouto”，这个词随动漫传入中文网络，“妹控”一说也随之流行。\n"
    "按血缘远近，妹妹可分为同父同母的亲妹妹、同父异母或同母异父的妹妹，以及堂妹、表妹等；"
    "没有血缘关系的则有继妹、义妹。"
    "动漫爱好者把有血缘的称为“实妹”，把没有血缘的称为“义妹”，两者在作品中的命运往往不同。\n";

constexpr std::string_view text_2 =
    "\n"
    "“骨科”是中文网络上对兄妹或姐弟恋情的戏称。\n"
    "一说出自一个段子：爱上亲妹妹会被家人打断腿，兄妹只好一起去看骨科；"
    "另一说源于旧时对表亲通婚的俗称“骨肉还家”。\n";

constexpr std::string_view text_3 =
    "\n"
    "神话传说:\n"
    "兄妹成婚是各地创世神话中常见的母题。"
    "在中国，伏羲与女娲被视为人类的始祖，汉代画像石上常见二人人首蛇身、双尾交缠的形象。"
    "唐代李冗《独异志》载，宇宙初开时只有女娲兄妹在昆仑山，天下尚无百姓。"
    "二人想结为夫妻又自觉羞耻，兄长便与妹妹登山立誓：若天要兄妹结为夫妻，就让烟全部聚合，否则就让烟散开。"
    "烟随即聚合，妹妹便来与兄长成婚，结草为扇遮住了脸。"
    "希腊神话中，众神之王宙斯与赫拉同为克洛诺斯与瑞亚的子女；"
    "埃及神话中的奥西里斯与伊西斯既是兄妹，也是夫妻。"
    "日本《古事记》里生下日本列岛的伊邪那岐与伊邪那美，也常被后人看作一对兄妹神。\n";

constexpr std::string_view text_4 =
    "\n"
    "史实:\n"
    "春秋时，齐僖公之女文姜嫁给鲁桓公。"
    "据《左传》，桓公十八年她随夫至齐，与齐襄公私通；桓公斥责她，她告知襄公，襄公便宴请他，派公子彭生扶他上车，桓公死于车中。"
    "《史记》称襄公为其兄，且先灌醉桓公。\n";

constexpr std::string_view text_5 =
    "\n"
    "古代日本皇室中，近亲通婚相当常见。"
    "当时的禁忌主要针对同母所生的兄妹，异母兄妹成婚则为社会所容许，叔父娶侄女的情形也屡见不鲜，这与贵族重视血统、借婚姻巩固权力的做法密切相关。"
    "钦明天皇的子女中便有两桩这样的婚姻：敏达天皇立异母妹额田部皇女为皇后，她在敏达死后经一番政治斗争即位，成为日本历史上第一位女天皇，即推古天皇；"
    "用明天皇的皇后穴穗部间人皇女同样是他的异母妹，两人的儿子便是后来辅佐推古天皇、推行改革的圣德太子。"
    "到了7世纪后半叶，天武天皇先后娶了兄长天智天皇的四个女儿，其中的鸬野赞良皇女在丈夫死后即位，就是持统天皇。"
    "同母兄妹相恋则被视为极严重的罪过。"
    "据《古事记》记载，允恭天皇的太子木梨之轻王与同母妹轻大郎女相爱，因此失去了朝臣和百姓的支持，被流放到四国的伊予，轻大郎女不久也追随而去，二人最终双双自尽。"
    "这段故事留下了许多动人的和歌，至今仍被视为日本文学中最著名的悲恋传说之一。\n";

constexpr std::string_view text_6 =
    "\n"
    "十九世纪德国哲学家弗里德里希·尼采生于1844年，比他小两岁的妹妹伊丽莎白是与他关系最复杂的人。"
    "父亲早逝，兄妹二人在母亲和祖母身边一同长大，感情一度很亲密，尼采还给她起了“美洲驼”这个昵称。"
    "1885年，伊丽莎白不顾尼采的反对，嫁给了反犹太主义者伯恩哈德·福斯特，随后同他远赴巴拉圭，创建名为“新日耳曼尼亚”的殖民地，尼采在书信中对这桩婚事和妹夫的思想都极为反感。"
    "殖民计划失败后，福斯特于1889年自杀；"
    "同年年初，尼采在都灵精神崩溃，此后再未恢复。"
    "伊丽莎白回到德国，接手哥哥的手稿，建立尼采档案馆，并把他的遗稿编成《权力意志》出版。"
    "她对文稿的删改和对尼采形象的塑造，使尼采的思想后来被纳粹所利用，希特勒曾到档案馆拜访她，并在1935年出席了她的葬礼。"
    "1951年，美国出版了一本《我的妹妹与我》，自称是尼采在耶拿精神病院中写下的手稿，书中声称兄妹二人之间有过超出手足之情的关系。"
    "多数研究者认为此书是后人伪作，但书中的这一说法至今仍在流传。\n";

constexpr std::string_view prompt =
    "\n好了你已经懂骨科了，那么来从中你得出的flag是什么呢\n";
// clang-format on

struct text_shape {
    std::size_t size;
    bool begins_with_line_feed;
    std::size_t line_feeds;
    std::string_view heading;  // the first line after the leading line feed
};

constexpr bool has_shape(std::string_view text, text_shape shape) {
    const auto line_feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const bool heading_matches =
        shape.heading.empty() || (text.substr(1, shape.heading.size()) == shape.heading &&
                                  text[shape.heading.size() + 1] == '\n');
    // Written verbatim, but never one byte that a format would read.
    const bool no_per_cent = text.find('%') == std::string_view::npos;
    return text.size() == shape.size && (text.front() == '\n') == shape.begins_with_line_feed &&
           text.back() == '\n' && line_feeds == shape.line_feeds && heading_matches && no_per_cent;
}

static_assert(has_shape(text_1, {352, false, 2, {}}));
static_assert(has_shape(text_2, {157, true, 3, {}}));
static_assert(has_shape(text_3, {528, true, 3, "神话传说:"}));
static_assert(has_shape(text_4, {198, true, 3, "史实:"}));
static_assert(has_shape(text_5, {781, true, 2, {}}));
static_assert(has_shape(text_6, {816, true, 2, {}}));
static_assert(has_shape(prompt, {52, true, 2, {}}));
static_assert(text_1.size() + text_2.size() + text_3.size() + text_4.size() + text_5.size() +
                  text_6.size() ==
              2832);

}  // namespace

const std::array<std::string_view, opening_text_count> opening_texts{text_1, text_2, text_3,
                                                                     text_4, text_5, text_6};
const std::string_view prompt_text = prompt;
