#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

namespace base {
namespace {

TEST(Redact, UrlKeepsSchemeHostAndPath) {
    struct Case {
        std::string_view in, out;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"https://bucket.example/a/b.mov?X-Amz-Signature=abc&X-Amz-Credential=k",
              "https://bucket.example/a/b.mov"},
             {"https://user:secret@host:8443/p?token=t#frag", "https://host:8443/p"},
             {"https://host?code=123", "https://host"},
             {"https://host#access_token=abc", "https://host"},
             {"https://host", "https://host"},
             {"HTTP://Host/Path/", "HTTP://Host/Path/"},
             {"http://127.0.0.1:9000/object/sign/x?token=eyJ",
              "http://127.0.0.1:9000/object/sign/x"},
             // '@' in the path is no user part.
             {"https://host/a@b?k=v", "https://host/a@b"},
             {"https://user@host", "https://host"},
             {"orvel-tundro://open?link=abc", "orvel-tundro://open"},
             // Not an address: only what comes before a query or fragment is kept.
             {"/functions/v1/media?key=1", "/functions/v1/media"},
             {"?a://b", ""},
             {"plain text", "plain text"},
             {"", ""},
         }) {
        EXPECT_EQ(redact_url(c.in), c.out) << c.in;
    }
}

TEST(Redact, TokenShowsAtMostTheLastFourOfALongSecret) {
    EXPECT_EQ(redact_token(""), "");
    EXPECT_EQ(redact_token("x"), "***");
    EXPECT_EQ(redact_token("hunter2"), "***");
    EXPECT_EQ(redact_token(std::string(23, 'k')), "***");
    EXPECT_EQ(redact_token("eyJhbGciOiJIUzI1NiJ9.payload.signatureWXYZ"), "***WXYZ");
}

TEST(Redact, SecretHeaders) {
    struct Case {
        std::string_view name;
        bool secret;
    };
    for (const Case& c : std::initializer_list<Case>{{"Authorization", true},
                                                     {"authorization", true},
                                                     {"Proxy-Authorization", true},
                                                     {"Cookie", true},
                                                     {"SET-COOKIE", true},
                                                     {"apikey", true},
                                                     {"X-Api-Key", true},
                                                     {"Content-Type", false},
                                                     {"Range", false},
                                                     {"Authorization2", false},
                                                     {"", false}}) {
        EXPECT_EQ(is_secret_header(c.name), c.secret) << c.name;
    }
    EXPECT_EQ(redact_header("Authorization", "Bearer abc"), "***");
    EXPECT_EQ(redact_header("Content-Type", "application/json"), "application/json");
}

TEST(Redact, UrlsInsideText) {
    struct Case {
        std::string_view in, out;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"GET https://a.example/b?sig=1 failed: 403", "GET https://a.example/b failed: 403"},
             {"from http://x/y?t=1 to https://u:p@z/w#f.", "from http://x/y to https://z/w"},
             {"url=\"https://x/y?k=v\" next", "url=\"https://x/y\" next"},
             {"<HTTPS://X/Y?Z=1>", "<HTTPS://X/Y>"},
             {"end https://x/p?q", "end https://x/p"},
             {"no address here?really", "no address here?really"},
             {"httpx://not?an=address", "httpx://not?an=address"},
             {"", ""},
         }) {
        EXPECT_EQ(redact_urls_in(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace base
