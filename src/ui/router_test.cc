// The router's pattern matching and method dispatch, without a socket.
#include "ui/router.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::ui {
namespace {

class RecordingWriter : public ResponseWriter {
 public:
  base::HttpHeaders& Header() override { return header; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  base::Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return base::Ok();
  }

  base::HttpHeaders header;
  int status = 0;
  std::string body;
};

// Each handler answers with its name and the parameters it was given.
Handler Named(const std::string& name) {
  return [name](Request& r, ResponseWriter& w) {
    std::string out = name;
    for (const auto& [key, value] : r.params) out += " " + key + "=" + value;
    (void)w.Write(out);
  };
}

TEST(Router, PatternsAndMethods) {
  Router router;
  router.Add("*", "/{path...}", Named("fallback"));
  router.Add("GET", "/items", Named("list"));
  router.Add("GET", "/items/{id}", Named("get"));
  router.Add("*", "/items/{id}", Named("item-any"));
  router.Add("DELETE", "/items/{id}", Named("delete"));
  router.Add("PUT", "/items/{id}/tags/{tag}", Named("tag"));
  router.Add("PUT", "/items/{id}/tags/{other}", Named("tag-again"));
  router.Add("POST", "/items/special", Named("special"));
  router.Add("POST", "/cmd/{target...}", Named("cmd"));
  router.Add("PATCH", "/shares/{id}/{rest...}", Named("share"));
  router.Add("DELETE", "/shares/{id}/{rest...}", Named("unshare"));
  router.Add("GET", "/a/b/{x}", Named("deep"));
  router.Add("GET", "/a/{x}", Named("shallow"));

  struct Case {
    std::string method, path;
    int status;
    std::string body;        // the handler's name and parameters, or the router's own text
    std::string allow = {};  // the Allow header of a 405
  };
  const Case cases[] = {
      {"GET", "/items", 200, "list"},
      {"POST", "/items", 405, "method not allowed\n", "GET"},
      {"GET", "/items/7", 200, "get id=7"},
      // A route for the method wins over "*" whichever came first; "*" takes the rest.
      {"DELETE", "/items/7", 200, "delete id=7"},
      {"POST", "/items/7", 200, "item-any id=7"},
      {"GET", "/items/", 200, "get id="},
      // An exact path beats the subtree of "{id}", for its own method and for the others.
      {"POST", "/items/special", 200, "special"},
      {"GET", "/items/special", 405, "method not allowed\n", "POST"},
      {"PUT", "/items/7/tags/red", 200, "tag id=7 tag=red"},
      {"PUT", "/items/7/tags/", 200, "tag id=7 tag="},
      // Both patterns match: their one method is named once.
      {"GET", "/items/7/tags/red", 405, "method not allowed\n", "PUT"},
      // Under a claimed subtree, a shape no pattern has is 404, not the shorter subtree's answer.
      {"GET", "/items/7/tags", 404, "404 page not found\n"},
      {"GET", "/items/7/", 404, "404 page not found\n"},
      {"PUT", "/items/7/tags/red/x", 404, "404 page not found\n"},
      {"POST", "/cmd/", 200, "cmd target="},
      {"POST", "/cmd/a/b/", 200, "cmd target=a/b/"},
      {"GET", "/cmd/a", 405, "method not allowed\n", "POST"},
      {"PATCH", "/shares/s1", 200, "share id=s1 rest="},
      {"PATCH", "/shares/s1/", 200, "share id=s1 rest="},
      {"PATCH", "/shares/s1/x/y", 200, "share id=s1 rest=x/y"},
      {"PATCH", "/shares/", 200, "share id= rest="},
      // The longest subtree wins.
      {"GET", "/a/b/c", 200, "deep x=c"},
      {"GET", "/a/c", 200, "shallow x=c"},
      {"GET", "/a/b/", 200, "deep x="},
      {"HEAD", "/items", 405, "method not allowed\n", "GET"},
      {"GET", "/shares/s1/x", 405, "method not allowed\n", "PATCH, DELETE"},
      {"GET", "/other/thing", 200, "fallback path=other/thing"},
      {"GET", "/", 200, "fallback path="},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    RecordingWriter w;
    router.ServeHTTP(r, w);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(w.header.Has("Allow"), c.status == 405) << c.method << " " << c.path;
    EXPECT_EQ(w.header.Get("Allow"), c.allow) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace tavrin::ui
