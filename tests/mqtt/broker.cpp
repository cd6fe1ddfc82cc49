#include "mqtt/broker.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mqtt {

namespace {

using namespace std::chrono_literals;

void runChecked(const std::vector<std::string>& argv)
{
    support::Result r = support::run({argv, {}, {}}, 30s);
    if (r.outcome != support::Outcome::exited(0))
        throw std::runtime_error(argv[0] + " " + argv[1] + ": " +
                                 r.outcome.describe() + ": " + r.err);
}

sockaddr_in loopback(const std::string& address, int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    return a;
}

bool bindable(const std::string& address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(address, port);
    bool ok = fd >= 0 &&
              bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

bool accepts(const std::string& address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(address, port);
    bool ok = fd >= 0 &&
              connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Below the ephemeral range: no client's own end, nor a connection to
// itself while the broker is down, can take it.
int freePort(const std::string& address)
{
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    std::random_device seed;
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int i = 0; i < 200; i++) {
        int port = pick(seed);
        if (bindable("127.0.0.1", port) && bindable(address, port))
            return port;
    }
    throw std::runtime_error("no free port below " + std::to_string(low));
}

std::string userName()
{
    passwd* pw = getpwuid(geteuid());
    if (pw == nullptr)
        throw std::runtime_error("no name for uid " +
                                 std::to_string(geteuid()));
    return pw->pw_name;
}

// A key on P-256: quick to make.
const std::vector<std::string> NEW_KEY = {
    "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

std::vector<std::string> with(std::vector<std::string> a,
                              const std::vector<std::string>& b,
                              const std::vector<std::string>& c)
{
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

} // namespace

TempDir::TempDir()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") +
                          "/evsem-mqtt-test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name,
                           const std::string& text) const
{
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("write " + file);
    return file;
}

Broker::Broker(const BrokerConfig& config)
    : address_(config.address), port_(freePort(config.address))
{
    const std::string& d = dir_.path();
    // Root would otherwise become user mosquitto, who cannot read here.
    std::string conf = "listener " + portText() + " " + address_ +
                       "\n"
                       "persistence false\n"
                       "log_dest stderr\n"
                       "log_type all\n"
                       "user " +
                       userName() + "\n";
    if (config.logins.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        std::string file = d + "/passwd";
        bool first = true;
        for (const Login& l : config.logins) {
            std::vector<std::string> argv = {MOSQUITTO_PASSWD, "-b"};
            if (first)
                argv.push_back("-c");
            argv.insert(argv.end(), {file, l.user, l.password});
            runChecked(argv);
            first = false;
        }
        conf += "allow_anonymous false\npassword_file " + file + "\n";
    }
    if (config.tls) {
        makeCertificates();
        conf += "cafile " + caFile() + "\ncertfile " + d +
                "/server.crt\nkeyfile " + d + "/server.key\n";
        if (config.requireCertificate)
            conf += "require_certificate true\n";
    }
    if (!config.acl.empty())
        conf += "acl_file " + dir_.write("acl", config.acl) + "\n";
    conf_ = dir_.write("mosquitto.conf", conf);
}

void Broker::makeCertificates()
{
    const std::string& d = dir_.path();
    for (std::string ca : {"ca", "other-ca"})
        runChecked(with({OPENSSL, "req", "-x509"}, NEW_KEY,
                        {"-keyout", d + "/" + ca + ".key", "-out",
                         d + "/" + ca + ".crt", "-days", "2", "-subj",
                         "/CN=evsem-mqtt test " + ca}));
    runChecked(with({OPENSSL, "req", "-new"}, NEW_KEY,
                    {"-keyout", d + "/server.key", "-out", d + "/server.csr",
                     "-subj", "/CN=127.0.0.1"}));
    std::string ext = dir_.write("server.ext",
                                 "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                 "extendedKeyUsage=serverAuth\n");
    runChecked({OPENSSL, "x509", "-req", "-in", d + "/server.csr", "-CA",
                caFile(), "-CAkey", d + "/ca.key", "-set_serial", "1", "-days",
                "2", "-out", d + "/server.crt", "-extfile", ext});
    runChecked(with({OPENSSL, "req", "-new"}, NEW_KEY,
                    {"-keyout", clientKey(), "-out", d + "/client.csr", "-subj",
                     "/CN=evsem-mqtt test client"}));
    std::string clientExt = dir_.write("client.ext",
                                       "extendedKeyUsage=clientAuth\n");
    runChecked({OPENSSL, "x509", "-req", "-in", d + "/client.csr", "-CA",
                caFile(), "-CAkey", d + "/ca.key", "-set_serial", "2", "-days",
                "2", "-out", clientCert(), "-extfile", clientExt});
    std::filesystem::create_directory(caPath());
    std::filesystem::copy_file(caFile(), caPath() + "/ca.pem");
    runChecked({OPENSSL, "rehash", caPath()});
}

Broker::~Broker() = default;

bool Broker::start()
{
    int log = open((dir_.path() + "/mosquitto.log").c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        return false;
    process_ = std::make_unique<support::Process>(
        support::Command{{MOSQUITTO, "-c", conf_}, {}, {}},
        support::Streams{log, log});
    close(log);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (accepts(address_, port_))
            return true;
        if (!process_->running())
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void Broker::kill()
{
    if (process_) {
        ::kill(process_->pid(), SIGKILL);
        process_->finish(5s);
        process_.reset();
    }
}

void Broker::hang()
{
    if (process_)
        ::kill(process_->pid(), SIGSTOP);
}

std::string Broker::log() const
{
    std::ifstream in(dir_.path() + "/mosquitto.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace mqtt
