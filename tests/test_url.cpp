// The session's URL parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_session.h"
#include "log_records.h"

namespace {

typedef std::vector<std::string> Records;

std::string Rec(const char* pszMessage) {
    return std::string("HTTP_LOG_DEBUG Http/src/http_url.cpp: CHttpSession ") + pszMessage;
}
const std::string kNull = Rec("ParseUrl Return -1, IN Param is NULL");
const std::string kPieceError = Rec("ParseUrl Return -1, ParseByMark Error");
const std::string kUriTooLong = Rec("ParseUrl Return -1, Request URI too long");
const std::string kInParam = Rec("ParseByMark Return -1, IN Param Error");
const std::string kTooLong = Rec("ParseByMark Return -1, piece too long");
const std::string kBracket = Rec("ParseByMark Return -1, bad bracketed host");

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

struct SplitRow {
    std::string url;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
    const char* params;
    const char* query;
    const char* fragment;
    std::string uri;
};

const SplitRow kSplitRows[] = {
    {"http://192.168.0.64/index.html", "http://", "192.168.0.64", 80, "/index.html", "", "", "",
     "/index.html"},
    {"https://cam:8443/a;v=1?x=1#top", "https://", "cam", 8443, "/a", "v=1", "x=1", "top",
     "/a;v=1?x=1#top"},
    // https:// is spoken over TLS: port 443 unless the URL names one
    {"https://cam/", "https://", "cam", 443, "/", "", "", "", "/"},
    {"10.0.0.5", "http://", "10.0.0.5", 80, "", "", "", "", "/"},
    // the scheme search is case-sensitive
    {"HTTP://host/", "http://", "HTTP", 80, "//host/", "", "", "", "//host/"},
    // text before the scheme is ignored, control characters included
    {"xyz http://host/a", "http://", "host", 80, "/a", "", "", "", "/a"},
    {"\x01\r\n\t http://host/a", "http://", "host", 80, "/a", "", "", "", "/a"},
    {"https://x http://y/", "http://", "y", 80, "/", "", "", "", "/"},
    // each delimiter is searched on its own
    {"http://h?x=/y", "http://", "h", 80, "/y", "", "x=/y", "", "/y"},
    {"http://h#f;p?q", "http://", "h", 80, "", "p", "q", "f;p?q", "/"},
    {"http://host:/p", "http://", "host", 80, "/p", "", "", "", "/p"},
    {"http://host:abc/p", "http://", "host", 0, "/p", "", "", "", "/p"},
    {"http://host:70000/", "http://", "host", 4464, "/", "", "", "", "/"},
    {"http://host:80:90/", "http://", "host", 80, "/", "", "", "", "/"},
    {"http://host:-1/", "http://", "host", 65535, "/", "", "", "", "/"},
    {"http://host/x?t=12:30", "http://", "host", 80, "/x", "", "t=12", "", "/x?t=12:30"},
    {"http://host/a:b", "http://", "host", 80, "/a", "", "", "", "/a:b"},
    {"http:///x", "http://", "", 80, "/x", "", "", "", "/x"},
    // bracketed IPv6 literals keep their colons and brackets
    {"http://[::1]:8080/x", "http://", "[::1]", 8080, "/x", "", "", "", "/x"},
    {"http://[::1]/", "http://", "[::1]", 80, "/", "", "", "", "/"},
    {"http://[::1]", "http://", "[::1]", 80, "", "", "", "", "/"},
    {"http://[fe80::1%25eth0]:81", "http://", "[fe80::1%25eth0]", 81, "", "", "", "", "/"},
    {"http://[::ffff:10.0.0.1]?q", "http://", "[::ffff:10.0.0.1]", 80, "", "", "q", "", "/"},
    // a "[" later in the host is an ordinary character: the first colon splits
    {"http://a[::1]:99/", "http://", "a[", 0, "/", "", "", "", "/"},
    // the largest pieces that fit
    {"http://" + Repeat('h', 127) + ":0000080/", "http://", nullptr, 80, "/", "", "", "", "/"},
    {"http://h/" + Repeat('p', 510), "http://", "h", 80, nullptr, "", "", "", ""},
    {"http://h?" + Repeat('q', 255), "http://", "h", 80, "", "", nullptr, "", "/"},
    {"http://h;" + Repeat('m', 255), "http://", "h", 80, "", nullptr, "", "", "/"},
    {"http://h#" + Repeat('f', 255), "http://", "h", 80, "", "", "", nullptr, "/"},
};

// nullptr in a row: the field holds the long piece of that row, checked by length.
void ExpectField(const char* pszActual, const char* pszExpected, const std::string& url) {
    if (pszExpected != nullptr) {
        EXPECT_STREQ(pszActual, pszExpected) << url;
        return;
    }
    std::string s(pszActual);
    EXPECT_TRUE(s.size() == 127 || s.size() == 255 || s.size() == 511) << url << ": " << s.size();
}

TEST(UrlParser, Splits) {
    for (const SplitRow& r : kSplitRows) {
        CHttpSession s(0);
        int nResult = -1;
        Records log = LoggedBy([&] { nResult = s.ParseUrl(r.url.c_str()); });
        EXPECT_EQ(nResult, 0) << r.url;
        EXPECT_EQ(log, Records{}) << r.url;
        EXPECT_STREQ(s.GetScheme(), r.scheme) << r.url;
        ExpectField(s.GetHost(), r.host, r.url);
        EXPECT_EQ(s.GetPort(), r.port) << r.url;
        ExpectField(s.GetPath(), r.path, r.url);
        ExpectField(s.GetParams(), r.params, r.url);
        ExpectField(s.GetQuery(), r.query, r.url);
        ExpectField(s.GetFragment(), r.fragment, r.url);
        ExpectField(s.GetRequestUri(), r.uri.empty() ? nullptr : r.uri.c_str(), r.url);
    }
}

typedef const char* (CHttpSession::*Getter)() const;

struct RefusedRow {
    std::string url;
    Records log;
    Getter field; // a field that must be left empty (never cut), or nullptr
};

const RefusedRow kRefusedRows[] = {
    {"http://host/p?", {kInParam, kPieceError}, &CHttpSession::GetQuery},
    {"http://host/p#", {kInParam, kPieceError}, &CHttpSession::GetFragment},
    {"http://host/p;", {kInParam, kPieceError}, &CHttpSession::GetParams},
    {"http://", {kInParam, kPieceError}, &CHttpSession::GetHost},
    {"https://", {kInParam, kPieceError}, &CHttpSession::GetHost},
    {"", {kInParam, kPieceError}, &CHttpSession::GetHost},
    // control characters and blanks after the scheme would reach the request line
    {"http://host/a b", {kPieceError}, &CHttpSession::GetRequestUri},
    {"http://host/a\r\nX-Evil: 1", {kPieceError}, &CHttpSession::GetRequestUri},
    {"http://host/a\nb", {kPieceError}, &CHttpSession::GetRequestUri},
    {"http://host/\x7f", {kPieceError}, &CHttpSession::GetRequestUri},
    {"http://host/\x01", {kPieceError}, &CHttpSession::GetRequestUri},
    {"http://ho\tst/", {kPieceError}, &CHttpSession::GetHost},
    {"10.0.0.5 /x", {kPieceError}, &CHttpSession::GetHost},
    // pieces that do not fit are refused, not cut
    {"http://" + Repeat('h', 128) + "/", {kTooLong, kPieceError}, &CHttpSession::GetHost},
    {"http://host:00000080/", {kTooLong, kPieceError}, nullptr},
    {"http://user:password@host/", {kTooLong, kPieceError}, nullptr},
    {"http://h/" + Repeat('p', 511), {kUriTooLong}, &CHttpSession::GetRequestUri},
    {"http://h?" + Repeat('q', 256), {kTooLong, kPieceError}, &CHttpSession::GetQuery},
    {"http://h;" + Repeat('m', 256), {kTooLong, kPieceError}, &CHttpSession::GetParams},
    {"http://h#" + Repeat('f', 256), {kTooLong, kPieceError}, &CHttpSession::GetFragment},
    {"http://[" + Repeat('0', 126) + "]/", {kTooLong, kPieceError}, &CHttpSession::GetHost},
    // broken bracketed hosts
    {"http://[::1/x", {kBracket, kPieceError}, &CHttpSession::GetHost},
    {"http://[::1", {kBracket, kPieceError}, &CHttpSession::GetHost},
    {"http://[::1/]", {kBracket, kPieceError}, &CHttpSession::GetHost},
    {"http://[::1]x/", {kBracket, kPieceError}, &CHttpSession::GetHost},
};

TEST(UrlParser, Refuses) {
    for (const RefusedRow& r : kRefusedRows) {
        CHttpSession s(0);
        int nResult = 0;
        Records log = LoggedBy([&] { nResult = s.ParseUrl(r.url.c_str()); });
        EXPECT_EQ(nResult, -1) << r.url;
        EXPECT_EQ(log, r.log) << r.url;
        if (r.field != nullptr) {
            EXPECT_STREQ((s.*r.field)(), "") << r.url;
        }
    }
}

TEST(UrlParser, NullUrl) {
    CHttpSession s(0);
    int nResult = 0;
    Records log = LoggedBy([&] { nResult = s.ParseUrl(nullptr); });
    EXPECT_EQ(nResult, -1);
    EXPECT_EQ(log, Records{kNull});
}

struct MarkRow {
    const char* src;
    int nLen;
    const char* marks;
    bool port; // with a port buffer
    int result;
    const char* piece;
    const char* portText;
};

TEST(UrlParser, ParseByMark) {
    const MarkRow rows[] = {
        {"host:8080/x", 11, ";/?#", true, 0, "host", "8080"},
        {"host:8080/x", 11, ";/?#", false, 0, "host", ""},
        {"host:1:2;x", 10, ";/?#", true, 0, "host", "1:2"},
        {"/a:b?c", 6, ";?#", false, 0, "/a", ""},
        {"abc", 2, "", false, 0, "ab", ""}, // only nLen characters are looked at
        {"a#b", 3, "", false, 0, "a#b", ""},
        {"x", 0, ";", false, -1, "", ""},
        {"x", -3, ";", false, -1, "", ""},
        {nullptr, 1, ";", false, -1, "", ""},
        {"x", 1, nullptr, false, -1, "", ""},
    };
    for (const MarkRow& r : rows) {
        CHttpSession s(0);
        char szPiece[16] = {0};
        char szPort[8] = {0};
        int nResult = 0;
        Records log = LoggedBy([&] {
            nResult = s.ParseByMark(r.src, r.nLen, r.marks, szPiece, sizeof(szPiece),
                                    r.port ? szPort : nullptr, sizeof(szPort));
        });
        const char* pszWhat = r.src != nullptr ? r.src : "(null)";
        EXPECT_EQ(nResult, r.result) << pszWhat;
        EXPECT_STREQ(szPiece, r.piece) << pszWhat;
        EXPECT_STREQ(szPort, r.portText) << pszWhat;
        EXPECT_EQ(log, r.result == 0 ? Records{} : Records{kInParam}) << pszWhat;
    }
    CHttpSession s(0);
    char szPiece[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(s.ParseByMark("abcd", 4, "", nullptr, 4, nullptr, 0), -1);
    EXPECT_EQ(s.ParseByMark("abcd", 4, "", szPiece, 0, nullptr, 0), -1);
    EXPECT_EQ(s.ParseByMark("a:b", 3, "", szPiece, 4, szPiece, 0), -1);
    // Four characters do not fit four bytes with the zero: nothing is written.
    EXPECT_EQ(s.ParseByMark("abcd", 4, "", szPiece, 4, nullptr, 0), -1);
    EXPECT_EQ(std::string(szPiece, 4), "####");
    EXPECT_EQ(s.ParseByMark("abc", 3, "", szPiece, 4, nullptr, 0), 0);
    EXPECT_STREQ(szPiece, "abc");
}

} // namespace
