// The HTTP body forms turned into request words: what each JSON field
// becomes, which values are refused before anything is looked up, and the
// URL segment and listen-address rules.
#include "http/http_front.h"
#include "http/metrics.h"
#include "http/render_body.h"

#include <gtest/gtest.h>

namespace {

using loom::http::decodeSegment;
using loom::http::parseListen;
using loom::http::renderCallFromJson;
using loom::http::renderCallFromText;

// One request body with its expected result. The word list doubles as the switch between the two
// outcomes, so an accepted body must list its words and a refused one must leave the list empty.
struct JsonCase {
    const char* body;
    QStringList words;  // empty: refused
    const char* error;  // the refusal's text, when refused
};

TEST(RenderBody, JsonBecomesTheSocketWords) {
    const JsonCase cases[] = {
        {R"({"template":"room.dzt","mode":0,"output":"7","items":[{"file":"a.jpg","option":0,"layer":1,"records":[0,2]}]})",
         {"7", "0", "room.dzt", "a.jpg;0;1;0,2"},
         ""},
        // An integer output name and a text record list pass as written.
        {R"({"template":"room.dzt","mode":1,"output":7,"items":[{"file":"a.jpg","layer":0,"records":"0,1"}]})",
         {"7", "1", "room.dzt", "a.jpg;0;0;0,1"},
         ""},
        // The output name is not judged here: processing gives the socket's reason.
        {R"({"template":"room.dzt","mode":0,"output":"007"})", {"007", "0", "room.dzt"}, ""},
        {R"({"template":"room.dzt","mode":0,"output":"x"})", {"x", "0", "room.dzt"}, ""},
        {R"({"template":"room.dzt","mode":2,"output":"1"})", {"1", "2", "room.dzt"}, ""},
        {R"({"template":"../x.dzt","mode":0,"output":"1"})", {"1", "0", "../x.dzt"}, ""},
        {R"({"template":"room.dzt","mode":1,"output":"1","items":[]})", {"1", "1", "room.dzt"}, ""},
        {R"({"template":"room.dzt","mode":0,"output":"1","items":[{"file":"a.jpg","option":150,"layer":-1,"records":[]}]})",
         {"1", "0", "room.dzt", "a.jpg;150;-1;"},
         ""},

        {"not json", {}, "body is not JSON"},
        {"[1,2]", {}, "body must be a JSON object"},
        {R"({"template":"room.dzt","mode":0,"colour":"red"})", {}, "unknown field \"colour\""},
        {R"({"mode":0})", {}, "\"template\" must be a string"},
        {R"({"template":7,"mode":0})", {}, "\"template\" must be a string"},
        {R"({"template":"room.dzt"})", {}, "\"mode\" must be an integer (0 Sim, 1 Zoom)"},
        {R"({"template":"room.dzt","mode":"0"})", {}, "\"mode\" must be an integer (0 Sim, 1 Zoom)"},
        {R"({"template":"room.dzt","mode":0.5})", {}, "\"mode\" must be an integer (0 Sim, 1 Zoom)"},
        {R"({"template":"room.dzt","mode":1e20})", {}, "\"mode\" must be an integer (0 Sim, 1 Zoom)"},
        {R"({"template":"room dzt.dzt","mode":0})", {}, "\"template\" holds a space"},
        {R"({"template":"room\u0000.dzt","mode":0})", {}, "\"template\" holds a NUL character"},
        {R"({"template":"room.dzt","mode":0,"output":true})", {}, "\"output\" must be a string or an integer"},
        {R"({"template":"room.dzt","mode":0,"items":{}})", {}, "\"items\" must be an array"},
        {R"({"template":"room.dzt","mode":0,"items":[1]})", {}, "item 1: must be an object"},
        {R"({"template":"room.dzt","mode":0,"items":[{"file":"a;b.jpg","layer":0,"records":[0]}]})",
         {},
         "item 1: \"file\" holds a \";\""},
        {R"({"template":"room.dzt","mode":0,"items":[{"file":"a.jpg","records":[0]}]})",
         {},
         "item 1: \"layer\" must be an integer"},
        {R"({"template":"room.dzt","mode":0,"items":[{"file":"a.jpg","layer":0}]})",
         {},
         "item 1: \"records\" must be an array of record indexes or a text like \"0,2\""},
        {R"({"template":"room.dzt","mode":0,"items":[{"file":"a.jpg","layer":0,"records":[0]},{"file":"b.jpg","layer":0,"records":[-1]}]})",
         {},
         "item 2: \"records\" must hold record indexes (integers from 0)"},
        {R"({"template":"room.dzt","mode":0,"items":[{"file":"a.jpg","layer":0,"records":"0;1"}]})",
         {},
         "item 1: \"records\" holds a \";\""},
        {R"({"template":"room.dzt","mode":0,"items":[{"file":"a.jpg","layer":0,"records":[0],"x":1}]})",
         {},
         "item 1: unknown field \"x\""},
        {R"({"template":"room.dzt","mode":0,"format":"gif"})", {}, "\"format\" must be \"jpeg\" or \"png\""},
        {R"({"template":"room.dzt","mode":0,"output":"1","format":"png"})",
         {},
         "\"format\" \"png\" needs the picture returned (no \"output\"); files are JPEG"},
        {R"({"template":"room.dzt","mode":0,"quality":"best"})", {}, "\"quality\" must be \"exact\" or \"fine\""},
    };
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.body);
        QString error;
        const auto call = renderCallFromJson(QByteArray(c.body), &error);
        if (c.words.isEmpty()) {
            ASSERT_FALSE(call.has_value());
            EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.error))) << error.toStdString();
        } else {
            ASSERT_TRUE(call.has_value()) << error.toStdString();
            EXPECT_EQ(call->words, c.words);
            EXPECT_FALSE(call->options.returnImage);
        }
    }
}

// What JSON itself allows but a request does not: a field given twice (at any
// depth; no "last one wins") and a number written as a fraction or with an
// exponent where an integer is meant, even when its value is whole.
TEST(RenderBody, JsonIsReadStrictly) {
    const JsonCase cases[] = {
        {R"({"template":"room.dzt","mode":0,"mode":1})", {}, "body holds the field \"mode\" twice"},
        {R"({"template":"a.dzt","template":"b.dzt","mode":0})", {}, "body holds the field \"template\" twice"},
        {R"({"a":[1,2],"a":[3]})", {}, "body holds the field \"a\" twice"},
        {R"({"template":"room.dzt","mode":0,"items":[{"file":"a.jpg","file":"b.jpg","layer":0,"records":[0]}]})",
         {},
         "body holds the field \"file\" twice"},
        // Inside a value the request would refuse anyway: still named as the fault.
        {R"({"template":"room.dzt","mode":0,"x":[{"k":{"d":1,"d":2}}]})", {}, "body holds the field \"d\" twice"},
        // The same name in two objects is no repetition.
        {R"({"template":"room.dzt","mode":0,"output":"1","items":[{"file":"a.jpg","layer":0,"records":[0]},{"file":"b.jpg","layer":1,"records":[1]}]})",
         {"1", "0", "room.dzt", "a.jpg;0;0;0", "b.jpg;0;1;1"},
         ""},

        {R"({"template":"room.dzt","mode":0.0})", {}, "\"mode\" must be an integer (0 Sim, 1 Zoom)"},
        {R"({"template":"room.dzt","mode":1.0})", {}, "\"mode\" must be an integer (0 Sim, 1 Zoom)"},
        {R"({"template":"room.dzt","mode":0e0})", {}, "\"mode\" must be an integer (0 Sim, 1 Zoom)"},
        {R"({"template":"room.dzt","mode":-0})", {"0", "0", "room.dzt"}, ""},
        {R"({"template":"room.dzt","mode":2147483648})", {}, "\"mode\" must be an integer (0 Sim, 1 Zoom)"},
        {R"({"template":"room.dzt","mode":-2147483649})", {}, "\"mode\" must be an integer (0 Sim, 1 Zoom)"},
        {R"({"template":"room.dzt","mode":99999999999999999999999})",
         {},
         "\"mode\" must be an integer (0 Sim, 1 Zoom)"},
        {R"({"template":"room.dzt","mode":0,"output":7.0})", {}, "\"output\" must be a string or an integer"},
        {R"({"template":"room.dzt","mode":0,"output":2147483647})", {"2147483647", "0", "room.dzt"}, ""},
        {R"({"template":"room.dzt","mode":0,"items":[{"file":"a.jpg","layer":1e0,"records":[0]}]})",
         {},
         "item 1: \"layer\" must be an integer"},
        {R"({"template":"room.dzt","mode":0,"items":[{"file":"a.jpg","option":2.0,"layer":1,"records":[0]}]})",
         {},
         "item 1: \"option\" must be an integer"},
        {R"({"template":"room.dzt","mode":0,"items":[{"file":"a.jpg","layer":1,"records":[0,1.0]}]})",
         {},
         "item 1: \"records\" must hold record indexes (integers from 0)"},

        // What the JSON grammar refuses is refused with where it went wrong.
        {R"({"template":"room.dzt","mode":0,})", {}, "body is not JSON: "},
        {R"({"template":"room.dzt","mode":0} {})", {}, "body is not JSON: "},
        {"{\"template\":\"r\xC3.dzt\",\"mode\":0}", {}, "body is not JSON: "},
        {R"({"template":"r\ud800.dzt","mode":0})", {}, "body is not JSON: "},
        {"", {}, "body is not JSON: "},
        // A byte order mark is not content.
        {"\xEF\xBB\xBF{\"template\":\"room.dzt\",\"mode\":0,\"output\":\"1\"}", {"1", "0", "room.dzt"}, ""},
        {"{\"template\":\"r\xC3\xA4um.dzt\",\"mode\":0,\"output\":\"1\"}", {"1", "0", "r\xC3\xA4um.dzt"}, ""},
    };
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.body);
        QString error;
        const auto call = renderCallFromJson(QByteArray(c.body), &error);
        if (c.words.isEmpty()) {
            ASSERT_FALSE(call.has_value());
            EXPECT_TRUE(error.startsWith(QString::fromUtf8(c.error))) << error.toStdString();
        } else {
            ASSERT_TRUE(call.has_value()) << error.toStdString();
            EXPECT_EQ(call->words, c.words);
        }
    }
}

// Bodies that repeat a field holding an array, small and near the 1 MiB body
// cap, are refused without keeping any memory: the sanitizer build runs this
// with leak detection, which fails the test on a leak at exit. Nesting that no
// request needs is refused before it costs anything.
TEST(RenderBody, RefusedBodiesKeepNoMemory) {
    std::vector<QByteArray> bodies = {R"({"a":[1,2],"a":[3]})", R"({"items":[[1]],"items":[]})",
                                      R"({"template":"room.dzt","mode":0,"items":[{"records":[0],"records":[1]}]})"};
    QByteArray big = "{";
    QByteArray array = "[" + QByteArray("1,").repeated(4000) + "1]";
    for (int i = 0; big.size() < 1000 * 1000; ++i) big += (i ? "," : "") + QByteArray("\"a\":") + array;
    bodies.push_back(big + "}");
    QByteArray nested = QByteArray("[").repeated(200000) + QByteArray("]").repeated(200000);
    bodies.push_back("{\"template\":" + nested + "}");
    for (const QByteArray& body : bodies) {
        SCOPED_TRACE(body.left(60).toStdString());
        for (int round = 0; round < 3; ++round) {
            QString error;
            EXPECT_FALSE(renderCallFromJson(body, &error).has_value());
            EXPECT_FALSE(error.isEmpty());
        }
    }
    QString error;
    EXPECT_FALSE(renderCallFromJson("{\"template\":" + nested + "}", &error));
    EXPECT_TRUE(error.startsWith("body nests deeper than")) << error.toStdString();
}

// Leaving the output out switches the call to returning the picture, with "JPG" as the default
// format.
TEST(RenderBody, WithoutOutputThePictureComesBack) {
    QString error;
    auto call = renderCallFromJson(R"({"template":"room.dzt","mode":0})", &error);
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->options.returnImage);
    EXPECT_EQ(call->options.imageFormat, "JPG");
    // Three words, the same count as for a body that names an output and has no items.
    EXPECT_EQ(call->words.size(), 3);

    // A null output counts as none given; otherwise "format":"PNG" would be refused, since PNG
    // needs the picture returned. The format is also accepted here in capitals, while the refusal
    // text spells it in lower case.
    call =
        renderCallFromJson(R"({"template":"room.dzt","mode":0,"output":null,"format":"PNG","quality":"fine"})", &error);
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->options.returnImage);
    EXPECT_EQ(call->options.imageFormat, "PNG");
    EXPECT_EQ(call->options.quality, "fine");
}

// Words are split at single spaces and nothing is judged: "7  0" holds an empty word between its
// two spaces.
TEST(RenderBody, TextIsTheSocketGrammar) {
    EXPECT_EQ(renderCallFromText("7 0 room.dzt a.jpg;0;1;0").words, (QStringList{"7", "0", "room.dzt", "a.jpg;0;1;0"}));
    // One line break at the end is the line's end, not part of a word.
    EXPECT_EQ(renderCallFromText("7 0 room.dzt\n").words, (QStringList{"7", "0", "room.dzt"}));
    // A carriage return and line feed together count as the one line break that is dropped.
    EXPECT_EQ(renderCallFromText("7 0 room.dzt\r\n").words, (QStringList{"7", "0", "room.dzt"}));
    // Everything else stays as the socket channel keeps it.
    EXPECT_EQ(renderCallFromText("7  0").words, (QStringList{"7", "", "0"}));
    // Just one break is removed, so the first of two stays attached to the last word.
    EXPECT_EQ(renderCallFromText("7 0 room.dzt\n\n").words, (QStringList{"7", "0", "room.dzt\n"}));
    // The explicit length 13 is needed because a plain C string would end at the NUL and never
    // carry the rest into the call. The text is cut at the NUL, so the template word is lost.
    EXPECT_EQ(renderCallFromText(QByteArray("7 0\0 room.dzt", 13)).words, (QStringList{"7", "0"}));
    // Empty text still gives one empty word, not an empty list.
    EXPECT_EQ(renderCallFromText("").words, (QStringList{""}));
}

// Percent escapes are decoded to bytes, and those bytes must then form UTF-8 text without a NUL.
// An escape with fewer than two hex digits refuses the segment, as does C3 alone, which announces
// a second byte that does not follow. An escaped slash becomes a real one, so a decoded segment
// can hold a path.
TEST(RenderBody, UrlSegments) {
    const struct {
        const char* in;
        const char* out;  // null: refused
    } cases[] = {
        {"room.dzt", "room.dzt"},
        {"my%20room.dzt", "my room.dzt"},
        {"sub%2Froom.dzt", "sub/room.dzt"},
        {"..%2Fx.dzt", "../x.dzt"},  // decoded here, refused by the folder rules
        {"r%C3%A4um.dzt", "r\xC3\xA4um.dzt"},
        {"room%00.dzt", nullptr},
        {"room%2", nullptr},
        {"room%", nullptr},
        {"room%zz.dzt", nullptr},
        {"r%C3.dzt", nullptr},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto decoded = decodeSegment(QByteArray(c.in));
        if (!c.out) {
            EXPECT_FALSE(decoded.has_value());
        } else {
            ASSERT_TRUE(decoded.has_value());
            // The expected text is given as UTF-8 bytes, so C3 A4 stands for one character here.
            EXPECT_EQ(*decoded, QString::fromUtf8(c.out));
        }
    }
}

TEST(HttpFront, ListenAddresses) {
    const struct {
        const char* text;
        bool valid;
        bool loopback;
        int port;
    } cases[] = {
        {"127.0.0.1:8080", true, true, 8080}, {"localhost:80", true, true, 80},
        {"127.1.2.3:0", true, true, 0},       {"[::1]:8080", true, true, 8080},
        {"0.0.0.0:8080", true, false, 8080},  {"[::]:8080", true, false, 8080},
        {"192.0.2.7:9", true, false, 9},      {"8080", false, false, 0},
        {"127.0.0.1", false, false, 0},       {"127.0.0.1:x", false, false, 0},
        {"127.0.0.1:70000", false, false, 0}, {"example.org:80", false, false, 0},
        {"::1:8080", false, false, 0},        {"[::1]8080", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QString error;
        const auto address = parseListen(QString::fromLatin1(c.text), &error);
        ASSERT_EQ(address.has_value(), c.valid) << error.toStdString();
        if (!address) {
            // A refusal has to give its reason, and there is no address to look at afterwards.
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_EQ(address->loopback, c.loopback);
        EXPECT_EQ(address->port, c.port);
    }
}

TEST(HttpFront, NonLoopbackWithoutKeyDoesNotStart) {
    loom::http::HttpFrontOptions options;
    options.listen = QStringLiteral("0.0.0.0:0");
    loom::http::HttpFront front(options, [](loom::RenderTask) { return false; }, {});
    QString error;
    EXPECT_FALSE(front.start(&error));
    EXPECT_TRUE(error.contains("ApiKey")) << error.toStdString();
}

// A bucket counts the requests that took at most its bound. With durations 0.07 and 3, the bucket
// 0.05 holds 0, 0.1 holds 1, and 5 and +Inf hold both.
TEST(Metrics, HistogramCountsAreCumulative) {
    loom::http::Metrics m;
    loom::RequestOutcome ok;
    ok.ok = true;
    ok.kind = loom::OutcomeKind::Ok;
    // The same outcome is recorded twice, so the load stage adds up to 0.5 + 0.5 = 1 and the bytes
    // to 100 + 50 = 150.
    ok.times.load = 0.5;
    m.recordRequest("http", ok, 0.07, 100, 0);
    m.recordRequest("http", ok, 3, 50, 0);
    const QByteArray text = m.exposition({});
    EXPECT_TRUE(text.contains("loomsim_request_duration_seconds_bucket{channel=\"http\",le=\"0.05\"} 0\n"));
    EXPECT_TRUE(text.contains("loomsim_request_duration_seconds_bucket{channel=\"http\",le=\"0.1\"} 1\n"));
    EXPECT_TRUE(text.contains("loomsim_request_duration_seconds_bucket{channel=\"http\",le=\"5\"} 2\n"));
    EXPECT_TRUE(text.contains("loomsim_request_duration_seconds_bucket{channel=\"http\",le=\"+Inf\"} 2\n"));
    EXPECT_TRUE(text.contains("loomsim_requests_total{channel=\"http\",outcome=\"ok\",kind=\"ok\"} 2\n"));
    EXPECT_TRUE(text.contains("loomsim_stage_seconds_total{stage=\"load\"} 1\n"));
    EXPECT_TRUE(text.contains("loomsim_bytes_written_total 150\n"));
}

}  // namespace
