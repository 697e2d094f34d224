// The pieces the server decides itself: the range asked for, the headers that name the file,
// the token, the default route; and the QR code, read back from its drawing by zbarimg.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "http_parts.h"
#include "local_address.h"
#include "qr.h"
#include "test_support.h"

namespace chime::send {
namespace {

using Kind = ByteRange::Kind;

TEST(ByteRange, EachFormOfTheHeader) {
    struct Case {
        const char* header;
        Kind kind;
        int64_t first;
        int64_t last;
    };
    const int64_t size = 1000;
    const Case cases[] = {
        {"", Kind::Whole, 0, 0},
        {"bytes=0-499", Kind::Part, 0, 499},
        {"bytes=500-", Kind::Part, 500, 999},
        {"bytes=-100", Kind::Part, 900, 999},
        {"bytes=-5000", Kind::Part, 0, 999},  // a suffix longer than the file: all of it
        {"bytes=990-5000", Kind::Part, 990, 999},
        {"bytes=999-999", Kind::Part, 999, 999},
        {" Bytes = 10 - 20 ", Kind::Part, 10, 20},
        {"bytes=1000-", Kind::Unsatisfiable, 0, 0},
        {"bytes=1000-1100", Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", Kind::Unsatisfiable, 0, 0},
        // Ignored, so the whole file: several ranges, a backward one, other units, no digits,
        // numbers too long for a count.
        {"bytes=0-1,5-6", Kind::Whole, 0, 0},
        {"bytes=20-10", Kind::Whole, 0, 0},
        {"items=0-10", Kind::Whole, 0, 0},
        {"bytes=a-b", Kind::Whole, 0, 0},
        {"bytes=-", Kind::Whole, 0, 0},
        {"bytes=0x10-", Kind::Whole, 0, 0},
        {"bytes=99999999999999999999-", Kind::Whole, 0, 0},
        {"bytes 0-10", Kind::Whole, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const ByteRange range = ParseByteRange(c.header, size);
        EXPECT_EQ(range.kind, c.kind);
        if (c.kind != Kind::Part) continue;
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.last, c.last);
    }
}

TEST(Disposition, PlainNamesAndOthers) {
    struct Case {
        std::string name;
        std::string value;
    };
    const Case cases[] = {
        {"Vantor.m4r", "attachment; filename=\"Vantor.m4r\""},
        {"My Tone.m4r", "attachment; filename=\"My Tone.m4r\""},
        {"Tön.m4r", "attachment; filename=\"T_n.m4r\"; filename*=UTF-8''T%C3%B6n.m4r"},
        {"鈴.ogg", "attachment; filename=\"_.ogg\"; filename*=UTF-8''%E9%88%B4.ogg"},
        {"say \"hi\"\\.mp3",
         "attachment; filename=\"say _hi__.mp3\"; filename*=UTF-8''say%20%22hi%22%5C.mp3"},
        {"100%.m4a", "attachment; filename=\"100_.m4a\"; filename*=UTF-8''100%25.m4a"},
        // A line break cannot end the header early.
        {"a\r\nX: y.m4r",
         "attachment; filename=\"a__X: y.m4r\"; filename*=UTF-8''a%0D%0AX%3A%20y.m4r"},
        // Not UTF-8: no filename*, which would claim it is.
        {std::string("bad\xFF.m4r"), "attachment; filename=\"bad_.m4r\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AttachmentDisposition(c.name), c.value);
    }
}

TEST(MediaType, ByTheFilesKind) {
    EXPECT_EQ(MediaTypeFor("a.m4r"), "audio/x-m4r");
    EXPECT_EQ(MediaTypeFor("a.M4A"), "audio/mp4");
    EXPECT_EQ(MediaTypeFor("a.ogg"), "audio/ogg");
    EXPECT_EQ(MediaTypeFor("a.mp3"), "audio/mpeg");
    EXPECT_EQ(MediaTypeFor("a.exe"), "application/octet-stream");
    EXPECT_EQ(MediaTypeFor("m4r"), "application/octet-stream");
}

TEST(Token, ManyDifferent128BitTokens) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string token = NewToken();
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Token, ComparedWhole) {
    const std::string token = "/0123456789ABCDEF0123456789ABCDEF";
    EXPECT_TRUE(ConstantTimeEqual(token, token));
    const std::string others[] = {std::string(),
                                  std::string("/"),
                                  token.substr(0, 32),
                                  token + "0",
                                  "/0123456789ABCDEF0123456789ABCDEE",
                                  "/1123456789ABCDEF0123456789ABCDEF",
                                  "/0123456789abcdef0123456789abcdef"};
    for (const std::string& other : others) {
        EXPECT_FALSE(ConstantTimeEqual(other, token)) << other;
    }
}

TEST(DefaultRoute, FromTheRoutingTable) {
    const std::string heading =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* what;
        std::string table;
        std::optional<std::string> interface;
    };
    const Case cases[] = {
        {"Wi-Fi only",
         heading + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n",
         "wlan0"},
        {"cable and Wi-Fi: the lower metric",
         heading + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth0"},
        {"a default route that is down",
         heading + "eth0\t00000000\t0100000A\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
        {"only a local network",
         heading + "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n", std::nullopt},
        {"no routes", heading, std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DefaultRouteInterface(c.table), c.interface);
    }
}

// The drawing, as a terminal shows it, read back by a QR reader we did not write; for addresses
// of every length the command prints, both ways round.
TEST(QrCode, ReadBackFromTheDrawing) {
    const std::string addresses[] = {
        "http://127.0.0.1:8080/0123456789ABCDEF0123456789ABCDEF",
        "http://192.168.178.100:65535/F00DF00DF00DF00DF00DF00DF00DF00D",
        "http://[fe80::1234:5678:9abc:def0]:40000/0123456789ABCDEF0123456789ABCDEF",
    };
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        const Expected<QrMatrix> code = MakeQr(address);
        ASSERT_TRUE(code) << code.error();
        for (const bool light : {false, true}) {
            const std::string drawing = DrawHalfBlocks(*code, light);
            // Two rows of modules a line, the quiet zone all round.
            const size_t lines = std::count(drawing.begin(), drawing.end(), '\n');
            EXPECT_EQ(lines, static_cast<size_t>(code->Size() + 2 * kQuietModules + 1) / 2);
            EXPECT_EQ(test::DecodeHalfBlocks(drawing, light), address) << drawing;
        }
        // Read the wrong way round, it is no code: the test's reader tells the two apart.
        EXPECT_EQ(test::DecodeHalfBlocks(DrawHalfBlocks(*code, false), true), "");
    }
}

}  // namespace
}  // namespace chime::send
