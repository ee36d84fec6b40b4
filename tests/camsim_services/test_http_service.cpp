// The camera's HTTP server on 127.0.0.1: pages, the certificate upload, its
// limits and what reaches the trust folder.
#include "services_support.h"
#include "tools/camsim/http_service.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

class HttpServiceTest : public ::testing::Test {
protected:
    void StartService(size_t limit = camsim::kDefaultUploadLimit) {
        camsim::HttpServiceConfig config;
        config.bindAddress = "127.0.0.1";
        config.port = 0;
        config.trustDir = trustDir();
        config.uploadLimit = limit;
        config.identity = {"Cam <1> & Co", "Thermal 640", "SN-1234", "02:00:00:00:00:01", "127.0.0.1", "cam1"};
        config.onCertificateStored = [this](const camsim::TrustedCertificate& stored) {
            std::lock_guard<std::mutex> lock(mutex_);
            stored_.push_back(stored);
        };
        service_ = std::make_unique<camsim::HttpService>(config);
        std::string error;
        ASSERT_TRUE(service_->Start(error)) << error;
        ASSERT_NE(service_->Port(), 0);
    }
    std::string trustDir() const { return dir_.path() + "/trust"; }
    std::vector<camsim::TrustedCertificate> Stored() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stored_;
    }
    uint16_t port() const { return service_->Port(); }

    TempDir dir_;
    std::unique_ptr<camsim::HttpService> service_;
    std::mutex mutex_;
    std::vector<camsim::TrustedCertificate> stored_;
};

HttpReply Get(uint16_t port, const std::string& path) {
    return RawHttp(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(HttpServiceTest, PagesShowTheCameraAndUnknownPathsAreNotFound) {
    StartService();
    HttpReply home = Get(port(), "/");
    ASSERT_EQ(home.status, 200);
    EXPECT_NE(home.headers.find("text/html"), std::string::npos);
    // The name is escaped, never passed on as markup.
    EXPECT_NE(home.body.find("Cam &lt;1&gt; &amp; Co"), std::string::npos) << home.body;
    EXPECT_EQ(home.body.find("<1>"), std::string::npos);
    for (const char* item : {"Thermal 640", "SN-1234", "02:00:00:00:00:01", "127.0.0.1", "cam1"})
        EXPECT_NE(home.body.find(item), std::string::npos) << item;

    HttpReply wizard = Get(port(), "/setupwizard");
    ASSERT_EQ(wizard.status, 200);
    EXPECT_NE(wizard.body.find("Setup wizard"), std::string::npos);

    EXPECT_EQ(Get(port(), "/nothing").status, 404);
    EXPECT_EQ(Get(port(), "/m2m/uploadcert").status, 405);
    EXPECT_EQ(RawHttp(port(), "POST /m2m/uploadcert HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc").status, 405);
    EXPECT_EQ(RawHttp(port(), "DELETE / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status, 405);

    // A new address shows on the next request.
    camsim::WebIdentity moved = service_->Identity();
    moved.address = "127.0.0.9";
    service_->SetIdentity(moved);
    EXPECT_NE(Get(port(), "/").body.find("127.0.0.9"), std::string::npos);
}

TEST_F(HttpServiceTest, UploadStoresTheCertificateAndNamesItsSubject) {
    StartService();
    Identity client = MakeIdentity("host-a");
    const std::string pem = client.Pem();
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        SCOPED_TRACE(version);
        HttpReply reply = PutCertificate(port(), pem, version);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body,
                  "<?xml version=\"1.0\"?><response><head><title>Upload</title></head>"
                  "<body>Certificate stored. Subject: /C=DE/O=ZYRK/CN=host-a</body></response>");
    }
    // The same certificate twice is one file, byte for byte what was sent.
    ASSERT_EQ(CountFiles(trustDir(), ".pem"), 1u);
    std::vector<camsim::TrustedCertificate> stored = Stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].path, stored[1].path);
    EXPECT_EQ(stored[0].subject, "/C=DE/O=ZYRK/CN=host-a");
    EXPECT_EQ(stored[0].fingerprint.size(), 64u);
    EXPECT_EQ(ReadFile(stored[0].path), pem);

    // A second client is a second file.
    ASSERT_EQ(PutCertificate(port(), MakeIdentity("host-b").Pem()).status, 200);
    EXPECT_EQ(CountFiles(trustDir(), ".pem"), 2u);
}

TEST_F(HttpServiceTest, UploadReadsACertificateAfterLeadingTextAndWithoutLength) {
    StartService();
    Identity client = MakeIdentity("host-c");
    // Text before the block, as in a camera file with its dump first.
    HttpReply reply = PutCertificate(port(), "Certificate:\n    Data: ...\n" + client.Pem());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("Subject: /C=DE/O=ZYRK/CN=host-c"), std::string::npos);

    // HTTP/1.1 chunked: no Content-Length at all.
    const std::string pem = client.Pem();
    std::string request = "PUT /m2m/uploadcert HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    const size_t half = pem.size() / 2;
    for (std::string part : {pem.substr(0, half), pem.substr(half)}) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        request += size + part + "\r\n";
    }
    request += "0\r\n\r\n";
    reply = RawHttp(port(), request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("Certificate stored."), std::string::npos);
}

TEST_F(HttpServiceTest, BadUploadsGetAnErrorBodyAndStoreNothing) {
    StartService();
    const std::string pem = MakeIdentity("host-d").Pem();
    static const char kBinary[] = "\0\x01\x02\xff-----BEGIN CERTIFICATE-----\0";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"garbage", "this is not a certificate\n"},
        {"binary", std::string(kBinary, sizeof kBinary - 1)},
        {"truncated", pem.substr(0, pem.size() / 2)},
        {"damaged base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
        {"a key, not a certificate", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        HttpReply reply = PutCertificate(port(), data);
        EXPECT_EQ(reply.status, 400);
        EXPECT_NE(reply.body.find("<body>Certificate rejected: "), std::string::npos) << reply.body;
        EXPECT_EQ(reply.body.find("Subject:"), std::string::npos);
    }
    EXPECT_EQ(CountFiles(trustDir(), ".pem"), 0u);
    EXPECT_TRUE(Stored().empty());
    // The server still works.
    EXPECT_EQ(PutCertificate(port(), pem).status, 200);
}

TEST_F(HttpServiceTest, UploadsBeyondTheLimitAreRefused) {
    const size_t limit = 4096;
    StartService(limit);
    std::string pem = MakeIdentity("host-e").Pem();
    ASSERT_LT(pem.size(), limit);
    std::string exact = pem + std::string(limit - pem.size(), '\n');  // trailing lines are harmless
    EXPECT_EQ(PutCertificate(port(), exact).status, 200);

    // Declared too large: refused from the headers alone, before any body.
    HttpReply reply = RawHttp(port(), "PUT /m2m/uploadcert HTTP/1.0\r\nContent-Length: " +
                                          std::to_string(limit + 1) + "\r\n\r\n");
    EXPECT_EQ(reply.status, 413);
    EXPECT_NE(reply.body.find("<body>Certificate rejected: "), std::string::npos);
    reply = RawHttp(port(), "PUT /m2m/uploadcert HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n");
    EXPECT_EQ(reply.status, 413);

    // Chunked, so only the arriving bytes show that it is too large.
    std::string request = "PUT /m2m/uploadcert HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    const std::string block(1000, 'A');
    for (int i = 0; i < 5; ++i) request += "3e8\r\n" + block + "\r\n";
    request += "0\r\n\r\n";
    EXPECT_EQ(RawHttp(port(), request).status, 413);

    EXPECT_EQ(CountFiles(trustDir(), ".pem"), 1u);
    EXPECT_EQ(Get(port(), "/").status, 200);
}

TEST_F(HttpServiceTest, ConcurrentUploadsAndPagesAllGetTheirAnswers) {
    StartService();
    std::vector<std::string> pems;
    for (int i = 0; i < 4; ++i) pems.push_back(MakeIdentity("client-" + std::to_string(i)).Pem());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                if (PutCertificate(port(), pems[t]).status == 200) ++good;
                if (Get(port(), "/").status == 200) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 40);
    EXPECT_EQ(CountFiles(trustDir(), ".pem"), 4u);
    EXPECT_EQ(Stored().size(), 20u);
}

TEST_F(HttpServiceTest, StartStopAndRestart) {
    StartService();
    std::string error;
    EXPECT_FALSE(service_->Start(error));
    EXPECT_FALSE(error.empty());
    service_->Stop();
    EXPECT_FALSE(service_->Running());
    service_->Stop();
    ASSERT_TRUE(service_->Start(error)) << error;
    EXPECT_EQ(Get(port(), "/").status, 200);

    // The camera moved to another (loopback) address.
    ASSERT_TRUE(service_->Rebind("127.0.0.2", error)) << error;
    EXPECT_EQ(RawHttp(port(), "GET / HTTP/1.0\r\n\r\n", "127.0.0.2").status, 200);
    EXPECT_EQ(RawHttp(port(), "GET / HTTP/1.0\r\n\r\n", "127.0.0.1").status, 0);
    ASSERT_TRUE(service_->Rebind("127.0.0.1", error)) << error;

    // A port in use and a bad address are errors, not crashes.
    camsim::HttpServiceConfig clash;
    clash.port = port();
    camsim::HttpService second(clash);
    EXPECT_FALSE(second.Start(error));
    camsim::HttpServiceConfig bad;
    bad.bindAddress = "not-an-address";
    bad.port = 0;
    camsim::HttpService third(bad);
    EXPECT_FALSE(third.Start(error));
    EXPECT_NE(error.find("not-an-address"), std::string::npos);
}

TEST(TrustStore, UnwritableFolderIsAServerErrorInTheBody) {
    TempDir dir;
    WriteFile(dir.path() + "/file", "x");
    camsim::HttpServiceConfig config;
    config.port = 0;
    config.trustDir = dir.path() + "/file/trust";  // below a plain file
    camsim::HttpService service(config);
    std::string error;
    ASSERT_TRUE(service.Start(error)) << error;
    HttpReply reply = PutCertificate(service.Port(), MakeIdentity("host-f").Pem());
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("<body>Certificate not stored: "), std::string::npos) << reply.body;
}

}  // namespace
