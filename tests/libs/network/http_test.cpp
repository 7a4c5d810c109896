// The HTTP client against a python3 server that records every byte of each request and answers with
// prepared responses, and against python3's http.server: the request text, authorisation, redirects,
// bodies by length, chunked and until close, status handling, uploads, callbacks and bad responses.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/errcodes.h"
#include "libs/dos/async_ops.h"
#include "libs/network/http_parse.h"
#include "net_fixture.h"
#include "test_util/tempdir.h"

namespace {

using nettest::Arg;
using nettest::fn;
using nettest::nil;
using nettest::Peer;
using nettest::table;
using qmh::N;
using qmh::S;
using V = std::vector<qmh::Value>;

// Runs DownloadFile and UploadFile in the engine against a local peer and checks three things: the
// values returned, the error code, and the bytes the peer received. A test writes its prepared
// answers as resp0, resp1 and so on into the temporary directory, starts a peer on that directory,
// issues the command through call(), then reads the recorded requests back as req0, req1 and so
// on. Requests consume the answers in order and the last answer repeats, so the number of requests
// a test makes matters. Status callbacks report through globals. The closing tests call the URL
// and reply parsers directly, without a peer.
class Http : public nettest::NetLib, protected test_util::TempDir {
  protected:
    // The base class comes first because call() needs the opened library; its timeout of 300 is
    // then replaced by 3000. ASSERT_NO_FATAL_FAILURE is needed since a failed assertion inside
    // make_dir only leaves make_dir, not this method.
    void SetUp() override {
        nettest::NetLib::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-http-XXXXXX"));
        ASSERT_TRUE(call("SetNetworkTimeout", {3000}).ok());
    }
    void TearDown() override {
        remove_dir();
        nettest::NetLib::TearDown();
    }
    // Prepared responses resp0.. for the record server.
    void responses(const std::vector<std::string> &list) {
        for (size_t i = 0; i < list.size(); i++)
            put("resp" + std::to_string(i), list[i]);
    }
    // The port is known only once the Peer has been constructed, so a URL can't be built before
    // its server runs.
    std::string url(const Peer &p, const std::string &path) {
        return "http://127.0.0.1:" + std::to_string(p.port()) + path;
    }
};

TEST_F(Http, ExactGetTextAndBodyByLength) {
    responses({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"});
    Peer server({"record", dir});
    // A download into memory returns two values, the body and its length. In the target a space
    // becomes %20, a plus %2b and a percent sign %25, with lower-case hex digits.
    EXPECT_EQ(call("DownloadFile", {url(server, "/a b+c%")}).values, (V{S("hello"), N(5)}));
    EXPECT_EQ(get("req0"), "GET /a%20b%2bc%25 HTTP/1.1\r\nTE: trailers\r\nConnection: close, TE\r\n"
                           "Host: 127.0.0.1\r\nUser-Agent: Quillmere 9.1\r\n\r\n");
    // "encoded": an escape of a plain letter becomes the letter, %2B stays
    EXPECT_EQ(
        call("DownloadFile", {url(server, "/%41%2B"),
                              table({{"encoded", 1}, {"useragent", "T/1"}, {"customheaders", "X-A: 1\r\n"}})})
            .values,
        (V{S("hello"), N(5)}));
    // %41 is the letter A and is decoded, while %2B keeps its escape and its upper case. The
    // custom header text brings its own line end and follows User-Agent. This second request gets
    // the same single prepared answer again.
    EXPECT_EQ(get("req1"), "GET /A%2B HTTP/1.1\r\nTE: trailers\r\nConnection: close, TE\r\n"
                           "Host: 127.0.0.1\r\nUser-Agent: T/1\r\nX-A: 1\r\n\r\n");
}

TEST_F(Http, BasicAuthorisationAndPost) {
    responses({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    Peer server({"record", dir});
    const std::string u = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/x";
    EXPECT_EQ(call("DownloadFile", {u, table({{"post", "a=1&b=2"}})}).values, (V{S("ok"), N(2)}));
    // The Authorization value is the Base64 form of user:pw, and the credentials are gone from the
    // target and Host. Content-Length is 7, the length of a=1&b=2, and doesn't count the line end
    // sent after the body.
    EXPECT_EQ(get("req0"), "POST /x HTTP/1.1\r\nTE: trailers\r\nConnection: close, TE\r\nHost: 127.0.0.1\r\n"
                           "User-Agent: Quillmere 9.1\r\nAuthorization: Basic dXNlcjpwdw==\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\n"
                           "a=1&b=2\r\n");
    // through a proxy: the whole URL is the target and its authority the Host header
    const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
    // The peer stands in for the proxy, so example.com itself needn't be reached: the request
    // recorded as req1 shows where the connection went.
    EXPECT_EQ(call("DownloadFile", {"http://example.com:8080/p?q=1", table({{"proxy", proxy}})}).values,
              (V{S("ok"), N(2)}));
    // Host carries port 8080 here, unlike the direct requests above, whose Host is the bare
    // address although the peer's port isn't 80 either.
    EXPECT_EQ(get("req1"),
              "GET http://example.com:8080/p?q=1 HTTP/1.1\r\nTE: trailers\r\nConnection: close, TE\r\n"
              "Host: example.com:8080\r\nUser-Agent: Quillmere 9.1\r\n\r\n");
    EXPECT_EQ(call("DownloadFile", {"ftp://example.com/", table({{"proxy", proxy}})}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("DownloadFile", {"http://example.com/", table({{"proxy", "socks://x"}})}).code,
              ERR_WRONGUSAGE);
    // In turn: an empty user, a user without a password, an empty password, and a port that isn't
    // a number. Credentials are accepted only as a complete pair.
    for (const char *bad : {"http://:pw@h/", "http://user@h/", "http://user:@h/", "http://h:x/"})
        EXPECT_EQ(call("DownloadFile", {bad}).code, ERR_BADURL) << bad;
    EXPECT_EQ(call("DownloadFile", {"gopher://h/"}).code, ERR_UNKPROTOCOL);
    EXPECT_EQ(call("DownloadFile", {"https://h/"}).code, ERR_UNKPROTOCOL);
    EXPECT_EQ(call("DownloadFile", {u, table({{"post", ""}})}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("DownloadFile", {u, table({{"transfermode", 3}})}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("DownloadFile", {u, 5}).code, ERR_TABEXPECTED);
    // The empty table is a valid second argument, so the check reaches the third one, which has to
    // be a function.
    EXPECT_EQ(call("DownloadFile", {u, table({}), 5}).code, ERR_FUNCEXPECTED);
}

TEST_F(Http, SixRedirectsAndOtherPortWithoutCredentials) {
    std::vector<std::string> r;
    // Answer i redirects to /r(i+1) and has the body "r" plus i, so the body that comes back tells
    // how many redirects were followed.
    for (int i = 0; i < 6; i++)
        r.push_back("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(i + 1) +
                    "\r\nContent-Length: 2\r\n\r\nr" + std::to_string(i));
    // Six answers serve seven requests: the first download uses all six, and the one with
    // redirects off gets the last again, hence r5 in both results.
    responses(r);
    Peer server({"record", dir});
    // Five redirects are followed, /r1 to /r5. The sixth answer is a redirect too, but it is
    // returned as the result instead of being followed.
    EXPECT_EQ(call("DownloadFile", {url(server, "/r0")}).values, (V{S("r5"), N(2)}));
    EXPECT_NE(get("req5").find("GET /r5 "), std::string::npos);
    // This shows that /r6 was not requested. It has to be checked before the next download, whose
    // request is the seventh the server records.
    EXPECT_EQ(get("req6"), "");
    // with redirects off the first answer is the result
    EXPECT_EQ(call("DownloadFile", {url(server, "/r0"), table({{"redirect", 0}})}).values,
              (V{S("r5"), N(2)}));
}

TEST_F(Http, RedirectToAnotherPortWithoutCredentials) {
    mkdir(path("a").c_str(), 0700);
    mkdir(path("b").c_str(), 0700);
    // Each server gets a directory of its own so that their answers and records don't mix. Both
    // start before any answer is written, because the first answer of a must name the port of b.
    Peer a({"record", path("a")}), b({"record", path("b")});
    put("b/resp0", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nB");
    put("a/resp0", "HTTP/1.1 302 Moved\r\nLocation: " + url(b, "/x") + "\r\n\r\n");
    put("a/resp1", "HTTP/1.1 302 Moved\r\nLocation: /same\r\nContent-Length: 0\r\n\r\n");
    put("a/resp2", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA");
    const std::string start = "http://u:p@127.0.0.1:" + std::to_string(a.port()) + "/start";
    // This call uses a/resp0 and b/resp0. The second call with the same URL then gets a/resp1, a
    // redirect to /same, and a/resp2.
    EXPECT_EQ(call("DownloadFile", {start}).values, (V{S("B"), N(1)}));
    EXPECT_NE(get("a/req0").find("Authorization: Basic dTpw\r\n"), std::string::npos);
    // Credentials given for one port must not travel to another, even on the same host: a sees
    // dTpw, the Base64 form of u:p, and b sees no Authorization line.
    EXPECT_EQ(get("b/req0").find("Authorization"), std::string::npos);
    EXPECT_NE(get("b/req0").find("GET /x "), std::string::npos);
    // a redirect within the same scheme, host and port keeps them
    EXPECT_EQ(call("DownloadFile", {start}).values, (V{S("A"), N(1)}));
    // On server a, req0 is the first call, req1 is the second call's /start and req2 is the
    // redirected request.
    EXPECT_NE(get("a/req2").find("GET /same "), std::string::npos);
    EXPECT_NE(get("a/req2").find("Authorization: Basic dTpw\r\n"), std::string::npos);
}

TEST_F(Http, StatusBodiesAndBadResponses) {
    // Statuses such as 404 and 500 are results with a body, while 204 and 401 end in errors. In
    // the chunked case with an extension, "2;ext" gives ab and "3" gives cde, together abcde. A
    // Content-Length of twenty nines doesn't fit 64 bits and is ignored, so the body runs until
    // close; a chunk size of hex 10000000000000000, which is 2 to the 64th, is an error instead.
    // The number field is compared only for ERR_HTTPERROR.
    struct Case {
        std::string response;
        int code; // 0: the results below
        std::string body;
        int number; // the error number of 1418
    } const cases[] = {
        {"HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad", 0, "bad", 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", 0, "Wiki", 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;ext\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", 0,
         "abcde", 0},
        {"HTTP/1.0 200 OK\r\n\r\nuntil close", 0, "until close", 0},
        {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nlong", 0, "long", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "", 0},
        {"HTTP/1.1 404 Missing\r\nContent-Length: 2\r\n\r\nno", 0, "no", 0},
        {"ICY 200 OK\r\n\r\n", ERR_HTTPERROR, "", 1001},
        {"HTTP/x 200\r\n\r\n", ERR_HTTPERROR, "", 1002},
        {"HTTP/1.1\r\n\r\n", ERR_HTTPERROR, "", 1003},
        {"HTTP/1.1 204 No Content\r\n\r\n", ERR_HTTPERROR, "", 204},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", ERR_HTTPERROR, "", 3000},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", ERR_HTTPERROR, "",
         3000},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", ERR_HTTPTE, "", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", ERR_RECVCLOSED, "", 0},
        {"HTTP/1.1 401 Who\r\n\r\n", ERR_REQAUTH, "", 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", ERR_RECVCLOSED, "", 0},
        // lines longer than the client reads are the server's fault, not a lack of memory
        {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(40000, 'x') + "\r\nContent-Length: 2\r\n\r\nhi",
         ERR_HTTPERROR, "", 1004},
        {"HTTP/1.1 200 " + std::string(2000, 'x') + "\r\n\r\n", ERR_HTTPERROR, "", 1004},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;" + std::string(2000, 'x') + "\r\n",
         ERR_HTTPERROR, "", 3000},
    };
    std::vector<std::string> r;
    for (const Case &c : cases)
        r.push_back(c.response);
    // Answer i belongs to case i, so each case must cause exactly one request; a case that made
    // the client ask twice would shift the answers of the cases after it.
    responses(r);
    Peer server({"record", dir});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.response);
        qmh::Result got = call("DownloadFile", {url(server, "/p")});
        EXPECT_EQ(got.code, c.code) << got;
        if (c.code == 0) {
            EXPECT_EQ(got.values, (V{S(c.body), N(double(c.body.size()))}));
        }
        if (c.code == ERR_HTTPERROR) {
            // The number belongs to the latest error, so it is read before the next case runs.
            EXPECT_EQ(get_error_number(), c.number);
        }
    }
}

TEST_F(Http, Fail404SilentFailAndCallbacks) {
    responses({"HTTP/1.1 404 Missing\r\nContent-Length: 2\r\n\r\nno"});
    Peer server({"record", dir});
    // Without fail404 the same answer is an ordinary result, as the status test shows. With it the
    // command fails, and the message is the path on the server.
    qmh::Result r = call("DownloadFile", {url(server, "/gone"), table({{"fail404", 1}})});
    EXPECT_EQ(r.code, ERR_FILENOTFOUND);
    EXPECT_EQ(r.message, "/gone");
    int closed = 0;
    {
        // The inner scope ends the peer, and its destructor waits for the process, so the port was
        // in use a moment ago and now refuses connections.
        Peer gone({"echo"});
        closed = gone.port();
    }
    char text[1024];
    // The expected text is built with the engine's own error functions. This has to happen before
    // the download, because call() clears the error string.
    set_error_string(strerror(ECONNREFUSED));
    get_error_text(ERR_SOCKET, text, sizeof text);
    EXPECT_EQ(
        call("DownloadFile", {"http://127.0.0.1:" + std::to_string(closed) + "/", table({{"silentfail", 1}})})
            .values,
        (V{S(text), N(-1)}));
}

// Commands are passed as plain functions that can't capture anything, so the callbacks report
// through globals, which each test sets again before a transfer.
int g_calls = 0;
double g_total = 0;
// An answer of 1 aborts the transfer.
int status_true(qmVmState *L) {
    g_calls++;
    vm_push_number(L, 1);
    return 1;
}
// Argument 1 is the status table. The pushed key is replaced by the value of its "total" field,
// which is then on top of the stack. The answer 0 lets the transfer go on.
int status_count(qmVmState *L) {
    g_calls++;
    vm_push_string(L, "total");
    vm_get_field(L, 1);
    g_total = vm_to_number(L, -1);
    vm_push_number(L, 0);
    return 1;
}

TEST_F(Http, StatusCallbackAbortsAndReports) {
    const std::string body(100000, 'x');
    responses({"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body});
    Peer server({"record", dir});
    g_calls = 0;
    // an abort ends the command without results
    qmh::Result aborted = call("DownloadFile", {url(server, "/"), table({}), fn(status_true)});
    EXPECT_TRUE(aborted.ok()) << aborted;
    EXPECT_TRUE(aborted.values.empty());
    // Exactly one call: after the answer 1 the callback isn't asked again, although most of a
    // 100000 byte body may still be outstanding.
    EXPECT_EQ(g_calls, 1);
    // The end flag is cleared here instead of in TearDown because another transfer follows within
    // this test.
    script_end_flag = false;
    g_calls = 0;
    qmh::Result r = call("DownloadFile", {url(server, "/"), table({}), fn(status_count), "ud"});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values.at(1), N(100000));
    EXPECT_GT(g_calls, 0);
    // The total seen by the last callback equals the announced Content-Length.
    EXPECT_EQ(g_total, 100000);
}

double g_answer = 0;
int status_answer(qmVmState *L) {
    g_calls++;
    vm_push_number(L, g_answer);
    return 1;
}

// A callback's answer that no integer holds is not 1: the transfer goes on; 1.5 is 1 once truncated.
TEST_F(Http, StatusCallbackAnswersNoIntegerHolds) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // One answer for each of the three rounds of the loop and one for the final download with 1.5.
    responses({reply, reply, reply, reply});
    Peer server({"record", dir});
    // NaN and numbers as large as 1e300 have no integer value, and a plain C++ cast of them to an
    // integer type is undefined, so they need a range check before the conversion.
    for (double answer : {double(NAN), 1e300, -1e300}) {
        g_answer = answer, g_calls = 0;
        qmh::Result r = call("DownloadFile", {url(server, "/"), table({}), fn(status_answer)});
        ASSERT_TRUE(r.ok()) << answer << r;
        EXPECT_EQ(r.values.at(0), S("hello")) << answer;
        EXPECT_GT(g_calls, 0);
    }
    g_answer = 1.5;
    qmh::Result aborted = call("DownloadFile", {url(server, "/"), table({}), fn(status_answer)});
    EXPECT_TRUE(aborted.ok()) << aborted;
    // 1.5 is cut to 1, which aborts, so the command ends well but without values, just as with
    // status_true.
    EXPECT_TRUE(aborted.values.empty());
    script_end_flag = false;
}

TEST_F(Http, MultipartUpload) {
    responses({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"});
    Peer server({"record", dir});
    put("up.bin", "FILEDATA");
    // The parts cover three forms: plain data, a file with neither type nor alias, and data sent
    // as if it were a file. The keys "0" to "2" become number keys in the table.
    qmh::Result r = call("UploadFile",
                         {url(server, "/up"),
                          table({{"formdata", table({{"0", table({{"name", "a"}, {"data", "xyz"}})},
                                                     {"1", table({{"name", "f"}, {"file", path("up.bin")}})},
                                                     {"2", table({{"name", "g"},
                                                                  {"data", "12"},
                                                                  {"mimetype", "text/plain"},
                                                                  {"filealias", "g.txt"}})}})}})});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values, (V{S("done"), N(4)}));
    const std::string req = get("req0");
    const size_t head_end = req.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = req.substr(0, head_end), body = req.substr(head_end + 4);
    const size_t bpos = head.find("boundary=");
    ASSERT_NE(bpos, std::string::npos);
    // The value starts 9 characters after bpos, the length of "boundary=". If it ends the head, no
    // line end follows; find then gives npos and substr stops at the end of the text. The two
    // leading dashes make it the separator as it stands in the body.
    const std::string boundary = "--" + head.substr(bpos + 9, head.find("\r\n", bpos) - bpos - 9);
    // Eleven dashes and nine letters make 20 characters: two dashes were added above and nine come
    // from the header. What follows them isn't checked.
    EXPECT_EQ(boundary.substr(0, 20), "-----------Quillmere");
    // the length formula: per part boundary + 47 + name + data (+ 29 + file name + type), then boundary + 4
    const size_t expected = (boundary.size() + 47 + 1 + 3) + (boundary.size() + 47 + 1 + 8 + 29 + 6 + 24) +
                            (boundary.size() + 47 + 1 + 2 + 29 + 5 + 10) + boundary.size() + 4;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(expected)), std::string::npos);
    // The announced length and the bytes sent are checked separately, since either could be wrong
    // while the other agrees with the formula.
    EXPECT_EQ(body.size(), expected);
    EXPECT_EQ(body,
              boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxyz\r\n" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"up.bin\"\r\nContent-Type: "
                  "application/octet-stream\r\n\r\nFILEDATA\r\n" +
                  boundary +
                  "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"g.txt\"\r\nContent-Type: "
                  "text/plain\r\n\r\n12\r\n" +
                  boundary + "--\r\n");
    struct Bad {
        Arg item;
        int code;
    };
    // The rules for one part: a name that isn't empty, and exactly one of data and file. A data
    // part needs filealias and mimetype together or not at all. An absent field gives
    // ERR_MISSINGFIELD, an empty or conflicting one ERR_WRONGUSAGE.
    std::vector<Bad> bad;
    bad.push_back({table({{"data", "x"}}), ERR_MISSINGFIELD});
    bad.push_back({table({{"name", ""}, {"data", "x"}}), ERR_WRONGUSAGE});
    bad.push_back({table({{"name", "n"}}), ERR_MISSINGFIELD});
    bad.push_back({table({{"name", "n"}, {"data", ""}}), ERR_WRONGUSAGE});
    bad.push_back({table({{"name", "n"}, {"data", "x"}, {"file", path("up.bin")}}), ERR_WRONGUSAGE});
    bad.push_back({table({{"name", "n"}, {"file", path("missing")}}), ERR_READFILE});
    bad.push_back({table({{"name", "n"}, {"data", "x"}, {"filealias", "a"}}), ERR_MISSINGFIELD});
    bad.push_back({table({{"name", "n"}, {"data", "x"}, {"mimetype", "t/x"}}), ERR_MISSINGFIELD});
    bad.push_back({Arg("not a table"), ERR_TABEXPECTED2});
    for (const Bad &b : bad)
        EXPECT_EQ(call("UploadFile", {url(server, "/"), table({{"formdata", table({{"0", b.item}})}})}).code,
                  b.code);
    EXPECT_EQ(call("UploadFile", {url(server, "/"), table({{"formdata", table({})}})}).code, ERR_WRONGUSAGE);
    // Outside formdata the same rule holds for the upload itself: data and file exclude each
    // other.
    EXPECT_EQ(call("UploadFile", {url(server, "/"), table({{"data", "x"}, {"file", path("up.bin")}})}).code,
              ERR_WRONGUSAGE);
}

TEST_F(Http, AFailedFormPartClosesItsFile) {
    put("part.bin", "data");
    // repeated past a low descriptor limit in a child: a part that leaks its file fails with 1045 soon
    std::fflush(nullptr);
    // The child lowers the limit for itself alone. It leaves through _exit, so it neither runs the
    // fixture's clean-up, which would remove the directory the parent still uses, nor reports test
    // results of its own.
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit limit{128, 128};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
        // The empty mimetype is what makes this part fail, although its file exists and can be
        // read.
        const Arg part = table({{"name", "f"}, {"file", path("part.bin")}, {"mimetype", ""}});
        // With 200 rounds against a limit of 128, one descriptor lost per round would run out
        // before the loop ends.
        for (int i = 0; i < 200; i++)
            if (call("UploadFile", {"http://127.0.0.1:1/up", table({{"formdata", table({{"0", part}})}})})
                    .code != ERR_WRONGUSAGE)
                _exit(1);
        // A final open shows that descriptors are still available. Exit code 3, set above, means
        // that the limit itself couldn't be lowered.
        FILE *f = std::fopen(path("part.bin").c_str(), "rb");
        _exit(f ? 0 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only if the child ended by itself and not by a signal.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another code than 1055; 2: the file no longer opens";
}

int g_cancels = 0;
// A status callback that cancels the transfer it reports on, as CancelAsyncOperation does.
int cancel_transfer(qmVmState *L) {
    g_cancels++;
    int code = 0;
    // The transfer is the only operation in this test, so the head of the list is the one whose
    // callback is running.
    const qmidinfo id{0, async_op_list};
    free_async_op(L, find_async_op(&id, &code));
    // The answer is 0, not 1, so that the end of the transfer comes from freeing the operation and
    // not from an abort.
    vm_push_number(L, 0);
    return 1;
}

TEST_F(Http, AStatusCallbackCancelsItsOwnTransfer) {
    responses({"HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + std::string(50000, 'a')});
    Peer server({"record", dir});
    g_cancels = 0;
    ASSERT_TRUE(call("DownloadFile", {url(server, "/"), table({{"async", 1}}), fn(cancel_transfer)}).ok());
    qmVmState *L = e.state();
    bool done = false;
    // The pauses add up to at most 20 seconds, 100000 times 200 microseconds, so a transfer that
    // never finishes fails the test instead of hanging it.
    for (int i = 0; i < 100000 && !done && async_op_list; i++) {
        const int code = qmh::protect_code(L, [&] {
            const int base = vm_get_top(L);
            const int n = continue_async_op(L, async_op_list);
            // Results below 1000 are counts of values on the stack; from 1000 on they are error
            // codes.
            if (n >= 1000) return n;
            EXPECT_TRUE(g_cancels == 0 || n == 1) << "no results once cancelled";
            // The first value is the done flag. It is read before the stack is cut back to base,
            // which keeps the loop from filling the stack.
            done = vm_to_boolean(L, base + 1);
            vm_set_top(L, base);
            return 0;
        });
        ASSERT_EQ(code, 0);
        if (!done) usleep(200);
    }
    EXPECT_TRUE(done);
    // One call only: the callback must not run again for an operation it has already cancelled.
    EXPECT_EQ(g_cancels, 1);
    EXPECT_EQ(async_op_list, nullptr);
}

TEST_F(Http, DownloadsMatchTheServedFile) {
    std::string data;
    // Multiplying by 7 runs through all 256 byte values, zero included, and the step every 251
    // bytes shifts the pattern, so a lost or repeated block would show in the comparison.
    for (int i = 0; i < 300000; i++)
        data += char(i * 7 + i / 251);
    put("served.bin", data);
    Peer server({"httpd", dir});
    qmh::Result mem = call("DownloadFile", {url(server, "/served.bin")});
    ASSERT_TRUE(mem.ok()) << mem;
    // Comparing to a bool keeps a failure from printing 300000 bytes.
    EXPECT_EQ(mem.values.at(0).s == data, true);
    qmh::Result file =
        call("DownloadFile", {url(server, "/served.bin"), table({{"file", path("copy.bin")}})});
    ASSERT_TRUE(file.ok()) << file;
    // With a target file the first value is empty and the second is still the number of bytes.
    EXPECT_EQ(file.values, (V{S(""), N(double(data.size()))}));
    EXPECT_EQ(system(("cmp -s " + path("served.bin") + " " + path("copy.bin")).c_str()), 0);
    EXPECT_EQ(call("DownloadFile", {url(server, "/nothing"), table({{"fail404", 1}})}).code,
              ERR_FILENOTFOUND);
}

// A body that stops short of its length fails the download, and the file it was to replace stays as it
// was, with nothing of the cut body beside it.
TEST_F(Http, ADownloadCutShortLeavesTheOlderFile) {
    responses({"HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + std::string(5000, 'n')});
    put("got.bin", "the older file");
    Peer server({"record", dir});
    EXPECT_EQ(call("DownloadFile", {url(server, "/"), table({{"file", path("got.bin")}})}).code,
              ERR_RECVCLOSED);
    EXPECT_EQ(get("got.bin"), "the older file");
    // The older file counts as one. A temporary file left behind under a name containing got.bin
    // would make it two.
    int files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        files += e.path().filename().string().find("got.bin") != std::string::npos;
    EXPECT_EQ(files, 1);
}

TEST(HttpParse, Urls) {
    // On an error only the code is compared. The table fixes the default port 80 and path "/", a
    // scheme in any case, a valid ";type=" suffix cut from FTP paths, brackets removed from an
    // IPv6 host, and ports that are empty or above 65535 refused.
    struct Case {
        const char *url;
        int code;
        char mode;
        const char *host;
        int port;
        const char *path;
    } const cases[] = {
        {"http://h", 0, 'h', "h", 80, "/"},
        {"HTTPS://h:8443/p?q", ERR_UNKPROTOCOL, 0, "", 0, ""},
        {"ftp://u:p@h:2121/a/b;type=A", 0, 'f', "h", 2121, "/a/b"},
        {"ftp://h/file;type=x", ERR_BADURL, 0, "", 0, ""},
        {"http://[::1]:8080/x", 0, 'h', "::1", 8080, "/x"},
        {"http://h:99999/", ERR_BADURL, 0, "", 0, ""},
        {"http://h:/", ERR_BADURL, 0, "", 0, ""},
        {"mailto:x", ERR_UNKPROTOCOL, 0, "", 0, ""},
    };
    for (const Case &c : cases) {
        std::string u = c.url;
        qmUrlParts p;
        EXPECT_EQ(url_split(&u, 0, &p), c.code) << c.url;
        if (c.code) continue;
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.path, c.path);
    }
    std::string u = "mailto:x";
    qmUrlParts p;
    // With 1 as second argument a scheme the parser doesn't know is accepted and gets the mode
    // 'u'; with 0 the same URL gave ERR_UNKPROTOCOL above.
    EXPECT_EQ(url_split(&u, 1, &p), 0);
    EXPECT_EQ(p.mode, 'u');
    std::string out;
    EXPECT_EQ(url_encode("%zz", 1, &out), ERR_WRONGUSAGE);
    // %41 becomes A, %7e stays with its lower-case digits, and a final %5 with only one digit
    // passes unchanged, whereas %zz is refused.
    EXPECT_EQ(url_encode("%41%7e%5", 1, &out), 0);
    EXPECT_EQ(out, "A%7e%5");
}

TEST(HttpParse, FtpReplies) {
    unsigned char n[6];
    EXPECT_EQ(ftp_parse_pasv("227 Entering Passive Mode (127,0,0,1,4,1)", n), 0);
    // The last two numbers are the high and low byte of the port: 4 * 256 + 1 = 1025.
    EXPECT_EQ(n[4] * 256 + n[5], 1025);
    // Exactly six numbers are required; five, seven or none give 2.
    EXPECT_EQ(ftp_parse_pasv("227 (1,2,3,4,5)", n), 2);
    EXPECT_EQ(ftp_parse_pasv("227 (1,2,3,4,5,6,7)", n), 2);
    EXPECT_EQ(ftp_parse_pasv("227", n), 2);
    EXPECT_EQ(ftp_parse_150("150 Opening data connection (1234 bytes)"), 1234);
    EXPECT_EQ(ftp_parse_150("150 Opening data connection (1234 BYTES)"), 1234);
    // Only a number followed by "bytes", in either case, is a size. Anything else, including a
    // number too large to hold, gives 0.
    EXPECT_EQ(ftp_parse_150("150 Opening 12 files"), 0);
    EXPECT_EQ(ftp_parse_150("150 (99999999999999999999 bytes)"), 0);
    EXPECT_EQ(parse_chunk_size("1A;x"), 26);
    // Hex 8000000000000000 is 2 to the 63rd, one more than a signed 64-bit number holds, so it is
    // refused; 1A is 26 and its extension is ignored.
    EXPECT_EQ(parse_chunk_size("8000000000000000"), -1);
}

} // namespace
