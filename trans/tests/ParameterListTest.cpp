/*
 * Covers lists of typed values that fill numbered placeholders in a message text, and the typed
 * messages that carry such lists. payloadOf and reading are mirror helpers: one builds a message
 * and strips its header, the other puts a header in front of raw payload bytes and parses them.
 * The text comes from the list's own name for id -2 and from a replaceable lookup for ids such as
 * 4 and 7. That lookup is shared by the whole process, so the fixture resets it after each of its
 * tests.
 */
#include <gtest/gtest.h>

#include <boost/format.hpp>

#include "trans/src/MessageParameterList.h"
#include "trans/src/TypedMessages.h"

namespace {

using trans::CQVLMessage;
using trans::MessageParameterList;
using Bytes = std::vector<uint8_t>;

// The payload bytes (after the 5-byte header) of a message built by `fill`.
template <typename F>
Bytes payloadOf(F fill) {
    CQVLMessage m;
    m.reset(0);
    m.index = 1;
    fill(m);
    m.finalize();
    return Bytes(m.rawBytes().begin() + 5, m.rawBytes().end());
}

CQVLMessage reading(const Bytes& payload) {
    Bytes all{1, 0, 0, 0, 0};
    all.insert(all.end(), payload.begin(), payload.end());
    // The size covers the header as well; two patched bytes allow payloads of up to 65530 bytes.
    all[1] = static_cast<uint8_t>(all.size());
    all[2] = static_cast<uint8_t>(all.size() >> 8);
    CQVLMessage m;
    m.parse(all.data(), all.size());
    return m;
}

// The writers take the default message texts; a program may install its own.
class ParameterLists : public ::testing::Test {
protected:
    // Without the reset, a text installed by one test would show up in the ones that run after it.
    void TearDown() override { trans::setDefaultMessageTextLookup(nullptr); }
};

TEST_F(ParameterLists, IdCarriesItsDefaultText) {
    MessageParameterList list;
    list.id = 7;
    // The list has no name of its own, so the text read back at the other end was supplied by the
    // writer from the id.
    Bytes b = payloadOf([&](CQVLMessage& m) { trans::writeMessageParameterList(m, list); });
    CQVLMessage r = reading(b);
    MessageParameterList back;
    trans::readMessageParameterList(r, back);
    EXPECT_EQ(back.id, 7);
    EXPECT_EQ(back.count, 0u);
    EXPECT_EQ(back.name, u"Please authenticate to print");
}

TEST_F(ParameterLists, WireForms) {
    MessageParameterList list;
    list.addValue(int32_t{5});
    // In order: id -1 in four bytes, count 1 in four bytes, an empty name as a zero length, then
    // tag 5 and the value 5. A 16-bit integer has tag 2 and takes two bytes.
    EXPECT_EQ(payloadOf([&](CQVLMessage& m) { trans::writeMessageParameterList(m, list); }),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 5, 0, 5, 0, 0, 0}));
    EXPECT_EQ(payloadOf([](CQVLMessage& m) { trans::writeMessageValue(m, int16_t{2}); }), (Bytes{2, 0, 2, 0}));
    EXPECT_EQ(payloadOf([](CQVLMessage& m) { trans::writeMessageValue(m, int32_t{2}); }),
              (Bytes{5, 0, 2, 0, 0, 0}));
}

TEST_F(ParameterLists, UnknownTagsReadAsDash) {
    for (uint16_t tag : {4, 9, 0xFFFF}) {
        Bytes b{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0};
        b.push_back(static_cast<uint8_t>(tag));
        b.push_back(static_cast<uint8_t>(tag >> 8));
        b.insert(b.end(), {5, 0, 9, 0, 0, 0});
        CQVLMessage r = reading(b);
        MessageParameterList list;
        trans::readMessageParameterList(r, list);
        ASSERT_EQ(list.values.size(), 2u);
        EXPECT_EQ(std::get<std::string>(list.values[0]), "-");
        // An unknown tag is taken to have no data, so the next tag must follow directly. Reading 9
        // here shows that the reader kept its place.
        EXPECT_EQ(std::get<int32_t>(list.values[1]), 9);
    }
}

TEST_F(ParameterLists, HugeCountIsRefusedBeforeAllocating) {
    // The count is 0x7FFFFFFF, but after the empty name just two bytes are left. The reader has to
    // reject it before sizing its storage by that number.
    Bytes b{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
    CQVLMessage r = reading(b);
    MessageParameterList list;
    EXPECT_THROW(trans::readMessageParameterList(r, list), trans::CQVLMessageParserException);
    EXPECT_TRUE(list.values.empty());
}

TEST_F(ParameterLists, Rendering) {
    MessageParameterList list;
    list.id = -2;
    list.name = u"%1% and %2%";
    list.addValue(std::u16string(u"w\u00e9de"));
    list.addValue(std::string("narrow"));
    EXPECT_EQ(trans::renderMessageParameterList(list), u"w\u00e9de and narrow");
    list.addValue(int32_t{3});
    // A value without a placeholder is ignored, whereas a placeholder without a value throws, as
    // the next case shows.
    EXPECT_EQ(trans::renderMessageParameterList(list), u"w\u00e9de and narrow");
    MessageParameterList one;
    one.id = -2;
    one.name = u"%1% and %2%";
    one.addValue(std::u16string(u"x"));
    EXPECT_THROW(trans::renderMessageParameterList(one), boost::io::too_few_args);
    MessageParameterList none;
    none.addValue(int16_t{1});
    EXPECT_EQ(trans::renderMessageParameterList(none), u"");

    MessageParameterList inner;
    inner.id = -2;
    inner.name = u"[%1%]";
    inner.addValue(int16_t{42});
    MessageParameterList outer;
    outer.id = 4;
    outer.addValue(trans::NestedParameterList(inner));
    // The inner list is rendered first, to [42], and that text then fills the placeholder of the
    // outer one.
    EXPECT_EQ(trans::renderMessageParameterList(outer), u"Could not print [42].");
}

// Widths and precisions count characters, whatever their UTF-8 length.
TEST_F(ParameterLists, WidthsCountCharacters) {
    // Three accented letters are 6 bytes in UTF-8, already past a width of 5, yet two spaces are
    // added because they count as 3 characters. Likewise a precision of 1 keeps a whole euro sign
    // and not its first byte.
    struct Case {
        std::u16string format;
        trans::MessageValue value;
        std::u16string rendered;
    } cases[] = {
        {u"[%1$-5s]", std::u16string(u"\u00e9\u00e9\u00e9"), u"[\u00e9\u00e9\u00e9  ]"},
        {u"[%1$5s]", std::u16string(u"\u6f22\u5b57"), u"[   \u6f22\u5b57]"},
        {u"[%1$-4s]", std::string("\xC3\xA9t\xC3\xA9"), u"[\u00e9t\u00e9 ]"},
        {u"[%1$.2s]", std::u16string(u"\u00e9\u00e8\u00ea"), u"[\u00e9\u00e8]"},
        {u"[%1$.1s]", std::string("\xE2\x82\xAC\xE2\x82\xAC"), u"[\u20ac]"},
        {u"[%1$-6s]", std::string("caf\xE9!"), u"[caf\ufffd! ]"},  // a byte that is not UTF-8: U+FFFD
        {u"[%|6|]", std::u16string(u"\u00fc"), u"[     \u00fc]"},
        {u"\u00e9[%1$4d]", int32_t{7}, u"\u00e9[   7]"},
    };
    for (const Case& c : cases) {
        MessageParameterList list;
        list.id = -2;
        list.name = c.format;
        list.values.push_back(c.value);
        // Pushing straight into values bypasses addValue, so the count is set by hand.
        list.count = 1;
        EXPECT_EQ(trans::renderMessageParameterList(list), c.rendered);
    }
}

TEST_F(ParameterLists, InstalledTextsReplaceTheDefaults) {
    trans::setDefaultMessageTextLookup([](int32_t) { return std::u16string(u"own %1%"); });
    MessageParameterList list;
    list.id = 4;
    list.addValue(int16_t{9});
    EXPECT_EQ(trans::renderMessageParameterList(list), u"own 9");
    // A null lookup brings the built-in texts back.
    trans::setDefaultMessageTextLookup(nullptr);
    EXPECT_EQ(trans::renderMessageParameterList(list), u"Could not print 9.");
}

TEST_F(ParameterLists, SizeEstimate) {
    MessageParameterList list;
    list.id = -2;
    list.name = u"abc";
    // The estimate is larger than the real size, so it suits reserving space but not a size field.
    // The list takes 4 + 4 + 2 + 6 = 16 bytes on the wire.
    EXPECT_EQ(trans::messageParameterListSize(list), 20u);
    EXPECT_EQ(payloadOf([&](CQVLMessage& m) { trans::writeMessageParameterList(m, list); }).size(), 16u);
}

TEST(TypedMessages, MakeMessage) {
    EXPECT_EQ(trans::makeMessage(int16_t{7})->rawBytes(), (Bytes{1, 7, 0, 0, 0, 7, 0}));
    EXPECT_EQ(trans::makeMessage(trans::Int16String{3, "ab"})->rawBytes(),
              (Bytes{1, 11, 0, 0, 0, 3, 0, 2, 0, 'a', 'b'}));
}

TEST(TypedMessages, ClientRequestActionVersions) {
    ClientRequestAction a;
    a.kind = 1;
    a.caption = u"cap";
    a.text = u"text";
    a.reference = "ref";
    a.errorCode = 9;
    a.textParameters.id = -2;
    a.textParameters.name = u"rendered %1%";
    a.textParameters.addValue(int16_t{1});
    auto v1 = trans::makeMessage(a, 1);
    auto v2 = trans::makeMessage(a, 2);
    EXPECT_LT(v1->size(), v2->size());
    CQVLMessage r2 = reading(Bytes(v2->rawBytes().begin() + 5, v2->rawBytes().end()));
    ClientRequestAction back;
    trans::readPayload(r2, back, 2);
    // In version 2 the text sent is the rendered parameter list, which replaces the "text" set
    // above.
    EXPECT_EQ(back.text, u"rendered 1");
    EXPECT_EQ(back.caption, u"cap");
    EXPECT_EQ(back.textParameters.name, u"rendered %1%");
    EXPECT_EQ(back.errorCode, 9u);
    EXPECT_EQ(r2.remaining(), 0u);
    // The same version 2 bytes are read as version 1. The parameters keep their default id of -1
    // and their bytes stay unread, so a reader has to be told the version.
    CQVLMessage r1 = reading(Bytes(v2->rawBytes().begin() + 5, v2->rawBytes().end()));
    ClientRequestAction old;
    trans::readPayload(r1, old, 1);
    EXPECT_EQ(old.textParameters.id, -1);
    EXPECT_GT(r1.remaining(), 0u);
}

TEST(TypedMessages, BalloonTextsAreShortened) {
    ClientRequestAction a;
    // For kind 2, 64 characters are cut to 60 plus three dots, 63 in all; kind 1 goes out whole.
    a.caption = std::u16string(64, u'c');
    for (uint16_t kind : {2, 1}) {
        a.kind = kind;
        auto m = trans::makeMessage(a, 2);
        CQVLMessage r = reading(Bytes(m->rawBytes().begin() + 5, m->rawBytes().end()));
        ClientRequestAction back;
        trans::readPayload(r, back, 2);
        if (kind == 2) EXPECT_EQ(back.caption, std::u16string(60, u'c') + u"...");
        else EXPECT_EQ(back.caption, a.caption);
    }
}

TEST(TypedMessages, Command47ReplyFlagByte) {
    // The flag byte is 2, to show that a value other than 1 counts as true too. Each of the two
    // ten-byte runs behind it has the form of an empty list: id -1, count 0, no name.
    CQVLMessage r = reading({2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0});
    trans::Command47Reply reply;
    trans::readPayload(r, reply);
    EXPECT_TRUE(reply.accepted);
}

}  // namespace
