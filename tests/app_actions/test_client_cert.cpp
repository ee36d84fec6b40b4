#include "test_support.h"

#include "app/actions/client_cert.h"
#include "app/actions/generate_action.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ctime>
#include <memory>
#include <climits>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Sets or clears environment variables for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) setenv(name, value->c_str(), 1);
            else unsetenv(name);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

X509Ptr ReadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

EvpPkeyPtr ReadKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EvpPkeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

mode_t FileMode(const std::string& path) {
    struct stat st{};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::string NameEntry(X509_NAME* name, int index, int* nid) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, index);
    if (!e) return "<none>";
    *nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

CDevice Camera(const std::string& host) {
    CDevice d;
    d.ipAddress = "127.0.0.1";
    d.hostName = host;
    return d;
}

ClientCertificateOptions Quick(std::optional<std::string> host = "teliox-test",
                               std::optional<std::string> country = "DE") {
    ClientCertificateOptions o;
    o.hostName = std::move(host);
    o.country = std::move(country);
    o.keyBits = 1024;  // fast; the real size is checked on the first-use run
    return o;
}

// A generation with these client options that fetches from the test camera.
GenerateOptions FetchingFrom(const TlsTestServer& camera, ClientCertificateOptions certificate) {
    GenerateOptions options;
    options.certificate = std::move(certificate);
    options.fetch.port = camera.port();
    return options;
}

}  // namespace

TEST(ClientCertLocale, CountryComesFromTheFirstSetLocaleVariableElseUs) {
    EXPECT_EQ(CountryFromLocale("de_DE.UTF-8"), "DE");
    EXPECT_EQ(CountryFromLocale("fr_ca.utf8"), "CA");
    EXPECT_EQ(CountryFromLocale("sr_RS@latin"), "RS");
    for (const char* none : {"C", "C.UTF-8", "POSIX", "en_", "es_419.UTF-8"}) EXPECT_EQ(CountryFromLocale(none), "");
    {
        ScopedEnv env{{"LC_ALL", nullptr}, {"LC_MESSAGES", "fr_CA.UTF-8"}, {"LANG", "de_DE.UTF-8"}};
        EXPECT_EQ(UserCountry(), "CA");
    }
    {
        ScopedEnv env{{"LC_ALL", "C.UTF-8"}, {"LC_MESSAGES", nullptr}, {"LANG", "de_DE.UTF-8"}};
        EXPECT_EQ(UserCountry(), "US");
    }
    {
        ScopedEnv env{{"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", nullptr}};
        EXPECT_EQ(UserCountry(), "US");
    }
}

// The one real generation (4096 bits, defaults for country and host name) of
// this program, through the command's flow as the window runs it; ctest runs
// each test in a process of its own, so this stays a single test.
TEST(ClientCertFirstUse, CreatesTheClientProfileAndFetchesTheCamera) {
    ScopedProgramData data("first-use");
    const std::string ssl = data.SslDir();
    ClientCertificate identity = MakeCameraCertificate("ircam-first");
    TlsTestServer camera(TlsTestServer::kPresent, identity);
    RecordingStatus status;
    GenerateOptions options;
    options.fetch.port = camera.port();
    CDevice record = Camera("ircam-first");
    time_t before = 0, after = 0;
    GenerateOutcome outcome;
    {
        ScopedEnv locale{{"LC_ALL", "de_AT.UTF-8"}};
        before = std::time(nullptr);
        CGenerateCertificates action(status, options);
        ASSERT_TRUE(action.Prepare());
        outcome = action.Run(&record);
        after = std::time(nullptr);
    }

    // No question on first use; the status ends with "Certificates updated".
    EXPECT_EQ(outcome, GenerateOutcome::kUpdated);
    const std::vector<StatusEvent> expected = {
        {StatusEvent::kShow, "Create client certificates..."},
        {StatusEvent::kShow, "Get camera certificate..."},
        {StatusEvent::kShow, "Certificates updated"},
    };
    EXPECT_EQ(status.events, expected);
    X509Ptr cameraCert = ReadCert(ssl + "/ircam-first.pem");
    ASSERT_TRUE(cameraCert);
    EXPECT_EQ(X509_cmp(cameraCert.get(), identity.cert.get()), 0);

    // The certificate.
    X509Ptr cert = ReadCert(ssl + "/cert.pem");
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_version(cert.get()), 0);  // nothing set: version 1
    EXPECT_EQ(X509_get_ext_count(cert.get()), 0);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);

    int days = -1, secs = -1;
    ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())));
    EXPECT_EQ(static_cast<long>(days) * 86400 + secs, kClientCertValiditySeconds);
    // Not before is the moment of generation.
    time_t justBefore = before - 1;
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &justBefore), 1);  // later
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &after), -1);       // not later

    X509_NAME* subject = X509_get_subject_name(cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 3);
    int nid = 0;
    EXPECT_EQ(NameEntry(subject, 0, &nid), "AT");
    EXPECT_EQ(nid, NID_countryName);
    EXPECT_EQ(NameEntry(subject, 1, &nid), "ZYRK");
    EXPECT_EQ(nid, NID_organizationName);
    EXPECT_EQ(NameEntry(subject, 2, &nid), LocalHostName());
    EXPECT_EQ(nid, NID_commonName);
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(pub, "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 4096);
    BIGNUM* e = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e));
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EXPECT_EQ(X509_verify(cert.get(), pub), 1);  // self-signed

    // The key: unencrypted, owner only, the certificate's.
    const std::string keyPath = ssl + "/key.pem";
    EXPECT_EQ(FileMode(keyPath), 0600u);
    EXPECT_NE(ReadFile(keyPath).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EvpPkeyPtr key = ReadKey(keyPath);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST(ClientCertGenerate, DecliningTheOverwriteKeepsClientFilesAndStillFetches) {
    ScopedProgramData data("declined");
    RecordingStatus first;
    GenerateOptions options;
    options.certificate = Quick();
    ASSERT_EQ(GenerateCertificates(nullptr, first, options), GenerateOutcome::kClientFilesOnly);
    const std::string cert = ReadFile(data.SslDir() + "/cert.pem");
    const std::string key = ReadFile(data.SslDir() + "/key.pem");
    WriteFile(data.SslDir() + "/ircam-first.pem", "stale");

    ClientCertificate identity = MakeCameraCertificate("ircam-first");
    TlsTestServer camera(TlsTestServer::kPresent, identity);
    RecordingStatus status;
    status.answer = false;
    options.fetch.port = camera.port();
    CDevice record = Camera("ircam-first");
    EXPECT_EQ(GenerateCertificates(&record, status, options), GenerateOutcome::kUpdated);
    const std::string q = "Client certificates already exists. Overwrite?";
    const std::vector<StatusEvent> expected = {
        {StatusEvent::kShow, q},
        {StatusEvent::kAsk, q},
        {StatusEvent::kShow, "Get camera certificate..."},
        {StatusEvent::kShow, "Certificates updated"},
    };
    EXPECT_EQ(status.events, expected);
    EXPECT_EQ(ReadFile(data.SslDir() + "/cert.pem"), cert);
    EXPECT_EQ(ReadFile(data.SslDir() + "/key.pem"), key);
    X509Ptr cameraCert = ReadCert(data.SslDir() + "/ircam-first.pem");
    ASSERT_TRUE(cameraCert);
    EXPECT_EQ(X509_cmp(cameraCert.get(), identity.cert.get()), 0);
}

TEST(ClientCertGenerate, OverwriteReplacesBothFilesAndTightensTheKeyMode) {
    ScopedProgramData data("overwrite");
    std::filesystem::create_directories(data.SslDir());
    WriteFile(data.SslDir() + "/cert.pem", "old cert");
    WriteFile(data.SslDir() + "/key.pem", "old key");
    chmod((data.SslDir() + "/key.pem").c_str(), 0644);

    RecordingStatus status;
    status.answer = true;
    GenerateOptions options;
    options.certificate = Quick();
    options.fetch.port = UnusedPort();  // the camera does not answer on 9100
    CDevice record = Camera("gone");
    // The question on this thread, the slow part on a worker, as the window does it.
    CGenerateCertificates action(status, options);
    ASSERT_TRUE(action.Prepare());
    EXPECT_TRUE(action.WillGenerate());
    GenerateOutcome outcome = GenerateOutcome::kUpdated;
    std::thread worker([&] { outcome = action.Run(&record); });
    worker.join();
    EXPECT_EQ(outcome, GenerateOutcome::kFetchFailed);
    const std::string q = "Client certificates already exists. Overwrite?";
    const std::vector<StatusEvent> expected = {
        {StatusEvent::kShow, q},
        {StatusEvent::kAsk, q},
        {StatusEvent::kShow, "Create client certificates..."},
        {StatusEvent::kShow, "Get camera certificate..."},  // and there it stays
    };
    EXPECT_EQ(status.events, expected);

    X509Ptr cert = ReadCert(data.SslDir() + "/cert.pem");
    EvpPkeyPtr key = ReadKey(data.SslDir() + "/key.pem");
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(FileMode(data.SslDir() + "/key.pem"), 0600u);
    EXPECT_FALSE(FileExists(data.SslDir() + "/gone.pem"));
}

TEST(ClientCertGenerate, CommonNameNeeds1To64CharactersAndCountry2) {
    for (const std::string& host : {std::string(), std::string(65, 'h')}) {
        ClientCertificate cc;
        RecordingStatus status;
        EXPECT_FALSE(GenerateClientCertificate(cc, status, Quick(host)));
        EXPECT_EQ(status.statusText, "An error occurred when setting Common Name");
        EXPECT_FALSE(cc.cert || cc.key);
    }
    ClientCertificate cc;
    RecordingStatus status;
    EXPECT_TRUE(GenerateClientCertificate(cc, status, Quick(std::string(64, 'h'))));
    EXPECT_TRUE(status.events.empty());
    for (const char* country : {"", "USA"}) {
        EXPECT_FALSE(GenerateClientCertificate(cc, status, Quick("host", country)));
        EXPECT_EQ(status.statusText, "An error occurred when setting Country") << country;
    }
}

TEST(ClientCertGenerate, FailedStepWritesNothingAndFetchesNothing) {
    ScopedProgramData data("failed-step");
    ClientCertificate identity = MakeCameraCertificate("cam");
    TlsTestServer camera(TlsTestServer::kPresent, identity);
    RecordingStatus status;
    CDevice record = Camera("cam");
    EXPECT_EQ(GenerateCertificates(&record, status, FetchingFrom(camera, Quick(""))), GenerateOutcome::kGenerateFailed);
    const std::vector<StatusEvent> expected = {
        {StatusEvent::kShow, "Create client certificates..."},
        {StatusEvent::kSet, "An error occurred when setting Common Name"},
    };
    EXPECT_EQ(status.events, expected);
    EXPECT_FALSE(FileExists(data.SslDir() + "/cert.pem"));
    EXPECT_FALSE(FileExists(data.SslDir() + "/key.pem"));
    EXPECT_EQ(camera.connections(), 0);
}

TEST(ClientCertGenerate, FilesThatCannotBeCreatedAreWriteErrors) {
    ScopedProgramData data("unwritable");
    std::filesystem::create_directories(data.SslDir() + "/key.pem");  // a folder in the way
    RecordingStatus status;
    GenerateOptions options;
    options.certificate = Quick();
    CDevice record = Camera("cam");
    EXPECT_EQ(GenerateCertificates(&record, status, options), GenerateOutcome::kWriteFailed);
    EXPECT_EQ(status.statusText, "Error writing private key file");
    for (const StatusEvent& e : status.events) EXPECT_NE(e.text, "Get camera certificate...");
}

TEST(ClientCertGenerate, CameraWhoseHostNameIsKeyGetsAReasonAndTheNewKeyStays) {
    ScopedProgramData data("name-key");
    ClientCertificate identity = MakeCameraCertificate("key");
    TlsTestServer camera(TlsTestServer::kPresent, identity);
    RecordingStatus status;
    CDevice record = Camera("key");
    EXPECT_EQ(GenerateCertificates(&record, status, FetchingFrom(camera, Quick())), GenerateOutcome::kNameRefused);
    EXPECT_EQ(status.pane, CameraFileNameRefusal("key"));
    EXPECT_EQ(status.statusText, status.pane);
    for (const StatusEvent& e : status.events) EXPECT_NE(e.text, "Get camera certificate...");
    EXPECT_EQ(camera.connections(), 0);
    X509Ptr cert = ReadCert(data.SslDir() + "/cert.pem");
    EvpPkeyPtr key = ReadKey(data.SslDir() + "/key.pem");
    ASSERT_TRUE(cert && key);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(FileMode(data.SslDir() + "/key.pem"), 0600u);
}

TEST(ClientCertGenerate, ACancelEndsTheKeyGenerationAndWritesNothing) {
    ScopedProgramData data("cancelled");
    RecordingStatus status;
    GenerateOptions options;
    options.certificate = Quick();
    options.certificate.keyBits = 4096;
    options.cancel = std::make_shared<std::atomic<bool>>(true);  // cancelled from the start
    CDevice record = Camera("cam");
    EXPECT_EQ(GenerateCertificates(&record, status, options), GenerateOutcome::kCancelled);
    EXPECT_FALSE(FileExists(data.SslDir() + "/cert.pem"));
    EXPECT_FALSE(FileExists(data.SslDir() + "/key.pem"));
}

TEST(ClientCertHostName, AHostNameOfSixtyFourCharactersIsReadWholeAndMakesTheCommonName) {
    // In a UTS namespace of its own, a child sets the longest host name Linux
    // allows and reports what LocalHostName read and whether the certificate
    // could carry it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string name(HOST_NAME_MAX, 'n');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::string report = "no-namespace";
        if (unshare(CLONE_NEWUTS) == 0 && sethostname(name.data(), name.size()) == 0) {
            const std::string read = LocalHostName();
            ClientCertificate cc;
            RecordingStatus status;
            ClientCertificateOptions options = Quick(std::nullopt);
            options.keyBits = 512;
            const bool made = GenerateClientCertificate(cc, status, options);
            report = read + (made ? " made" : " failed: " + status.statusText);
        }
        [[maybe_unused]] ssize_t n = write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    if (report == "no-namespace") GTEST_SKIP() << "cannot set a host name here (needs root)";
    EXPECT_EQ(report, name + " made");
}
