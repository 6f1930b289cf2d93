/*
 * Pins down how IPAddress turns text into an address and back, and what happens to text it cannot
 * use. Blank, unresolvable or NUL-bearing text gives the constructor's unspecified IPv4 address,
 * while the resolve functions throw std::system_error when a lookup fails. Invalid UTF-16 is
 * different: there the constructor throws std::range_error. The last test covers
 * isHostNameOrAddress, which judges text without building an address.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "foundation/src/network/IPAddress.h"

namespace {

using quorvel::network::IPAddress;

TEST(IPAddress, BlankTextsGiveTheUnspecifiedAddress) {
    for (const char* text : {"", " ", "   ", "0.0.0.0"}) {
        IPAddress a(text);
        EXPECT_TRUE(a.isV4()) << text;
        EXPECT_TRUE(a.isUnspecified()) << text;
        EXPECT_EQ(a.toString(), "0.0.0.0");
    }
    EXPECT_TRUE(IPAddress().isUnspecified());
}

TEST(IPAddress, NumberForms) {
    IPAddress a = IPAddress::IPAddressFromString("192.168.1.10");
    // The octets 192, 168, 1 and 10 are C0, A8, 01 and 0A. Host order puts the first octet in the
    // top byte, while toUInt32 puts it in the lowest, which gives 0x0A01A8C0.
    EXPECT_EQ(a.toHostOrderUInt32(), 0xC0A8010Au);
    EXPECT_EQ(a.toUInt32(), 0x0A01A8C0u);
    EXPECT_EQ(IPAddress("10.1.2.3").toUInt32(), 0x0302010Au);
    EXPECT_EQ(a.toWideString(), u"192.168.1.10");
}

TEST(IPAddress, Ipv6LiteralsStayIpv6) {
    IPAddress a(u"::1");
    EXPECT_TRUE(a.isV6());
    EXPECT_FALSE(a.isUnspecified());
    EXPECT_EQ(a.toString(), "::1");
    EXPECT_EQ(a.toUInt32(), 0u);
    EXPECT_EQ(a.toHostOrderUInt32(), 0u);
    IPAddress any("::");  // unspecified: looked up as an IPv4 name, which fails
    EXPECT_TRUE(any.isV4());
    EXPECT_TRUE(any.isUnspecified());
}

TEST(IPAddress, CopyMoveAndAssign) {
    IPAddress a("10.0.0.1");
    IPAddress b = a;
    // Changing the copy must leave the original alone, which the next check confirms.
    b.assign("10.0.0.2");
    EXPECT_EQ(a.toString(), "10.0.0.1");
    IPAddress c = std::move(a);
    // The move takes the value out of the source; the assignment from b below makes it usable
    // again.
    EXPECT_FALSE(a.hasValue());  // NOLINT: moved-from objects may only be destroyed or assigned
    EXPECT_EQ(c.toString(), "10.0.0.1");
    a = b;
    EXPECT_EQ(a.toString(), "10.0.0.2");
    EXPECT_TRUE(a == b);
}

TEST(IPAddress, InvalidUtf16IsARangeError) {
    // 0xD800 is a high surrogate with no low surrogate after it. The 0 ends the array, which the
    // string view needs to find its length.
    const char16_t lone[] = {0xD800, 0};
    EXPECT_THROW(IPAddress(std::u16string_view(lone)), std::range_error);
}

TEST(IPAddress, ResolveFunctions) {
    EXPECT_TRUE(quorvel::network::resolveHostAddress("  ").isUnspecified());
    EXPECT_EQ(quorvel::network::resolveHostAddress("127.0.0.1").toString(), "127.0.0.1");
    EXPECT_TRUE(quorvel::network::resolveIpv6Address("::1").isV6());
    EXPECT_TRUE(quorvel::network::resolveAnyAddress(u"::1").isV6());
    try {
        quorvel::network::resolveHostAddress("::1");
        FAIL() << "an IPv6 literal has no IPv4 address";
    } catch (const std::system_error& e) {
        // Compares addresses, because error categories are told apart by identity and not by
        // content.
        EXPECT_EQ(&e.code().category(), &quorvel::network::resolverCategory());
        EXPECT_GE(e.code().value(), 11001);
    }
}

TEST(IPAddress, TextWithAnInnerNulIsNoAddress) {
    using namespace std::string_view_literals;
    EXPECT_TRUE(IPAddress("127.0.0.1\0.5"sv).isUnspecified());
    EXPECT_TRUE(IPAddress(u"127.0.0.1\0evil"sv).isUnspecified());
    EXPECT_THROW(quorvel::network::resolveHostAddress("localhost\0.example"sv), std::system_error);
    // A single NUL at the end is enough to refuse the text: this view has four characters, not
    // three.
    EXPECT_THROW(quorvel::network::resolveIpv6Address("::1\0"sv), std::system_error);
}

TEST(IPAddress, HostNames) {
    EXPECT_EQ(IPAddress().toHostName(), "");
    EXPECT_EQ(IPAddress().toWideHostName(), u"");
    IPAddress local("localhost");
    if (local.isUnspecified()) GTEST_SKIP() << "localhost does not resolve here";
    // Searching backwards from position 0 is a starts-with test, so any address beginning with 127
    // passes.
    EXPECT_EQ(local.toString().rfind("127.", 0), 0u);
}

TEST(HostNameOrAddress, WhatAServerSettingMayHold) {
    const struct {
        std::string text;
        bool good;
    } cases[] = {
        {"127.0.0.1", true},
        {"::1", true},
        {"fe80::1", true},
        {"printserver", true},
        {"print-server.example.com", true},
        {"print-server.example.com.", true},
        {"host_01.corp", true},
        {std::string(63, 'a') + ".example", true},
        {"", false},
        {"print server", false},
        {"print server!", false},
        {"-print.example", false},
        {"print-.example", false},
        {"a..b", false},
        {".example", false},
        {"300.1.2.3", false},
        {"10.1", false},
        {std::string(64, 'a') + ".example", false},
        {std::string(254, 'a'), false},
        {std::string(10240, 'a'), false},
        {"http://server", false},
        {"server:9100", false},
    };
    // The text is cut to 80 characters to keep the failure message readable for the row with
    // 10240.
    for (const auto& c : cases)
        EXPECT_EQ(quorvel::network::isHostNameOrAddress(c.text), c.good) << c.text.substr(0, 80);
}

}  // namespace
