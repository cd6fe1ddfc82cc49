// options.cpp - parsing and checking evsem-mqtt's options.

#include "options.h"

#include "discovery.h"
#include "machine_id.h"

#include <doscalls.h>
#include <lxevsem.h>

#include <mosquitto.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An MQTT string's length is 16 bits.
constexpr size_t MQTT_STRING_MAX = 65535;

enum LongOnly {
    PASSWORD_FILE = 256,
    CAFILE,
    CAPATH,
    OS_CERTS,
    CERT,
    KEY,
    HOMEASSISTANT,
    HELP,
    VERSION
};

const option LONG_OPTIONS[] = {
    {"password-file", required_argument, nullptr, PASSWORD_FILE},
    {"cafile", required_argument, nullptr, CAFILE},
    {"capath", required_argument, nullptr, CAPATH},
    {"tls-use-os-certs", no_argument, nullptr, OS_CERTS},
    {"cert", required_argument, nullptr, CERT},
    {"key", required_argument, nullptr, KEY},
    {"homeassistant", optional_argument, nullptr, HOMEASSISTANT},
    {"help", no_argument, nullptr, HELP},
    {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
};

void usage()
{
    fputs("usage: evsem-mqtt [-h host] [-p port] [-u user] [-P password |\n"
          "                  --password-file file] [--cafile file] "
          "[--capath dir]\n"
          "                  [--tls-use-os-certs] [--cert file --key file]\n"
          "                  [-i client-id | -I id-prefix] [-k keepalive] "
          "[-q qos]\n"
          "                  [-V mqttv311|mqttv5] [-d] [-t prefix]\n"
          "                  [--homeassistant[=prefix]] [name]\n"
          "       evsem-mqtt --help | --version\n"
          "\n"
          "Publish the state of a named event semaphore, by default\n"
          "\\sem32\\dcd_tracker, to an MQTT broker, retained: PREFIX/state is\n"
          "free, occupied or unknown, PREFIX/since the time it became so,\n"
          "PREFIX/availability online or offline.  The prefix is\n"
          "dcd_tracker/HOSTNAME unless -t gives one.\n",
          stdout);
}

Parsed bad(const char* option, const char* what, const std::string& arg)
{
    fprintf(stderr, "evsem-mqtt: %s: %s '%s' (see evsem-mqtt --help)\n", option,
            what, arg.c_str());
    return Parsed::BAD;
}

Parsed badTopic(const char* option, const std::string& arg, const char* why)
{
    fprintf(stderr, "evsem-mqtt: %s '%s': %s\n", option,
            arg.substr(0, 60).c_str(), why);
    return Parsed::BAD;
}

Parsed badFile(const char* option, const std::string& path)
{
    fprintf(stderr, "evsem-mqtt: %s %s: %s\n", option, path.c_str(),
            strerror(errno));
    return Parsed::BAD;
}

bool number(const char* text, int low, int high, int& value)
{
    const char* end = text + strlen(text);
    auto [p, ec] = std::from_chars(text, end, value);
    return *text != '\0' && ec == std::errc() && p == end && value >= low &&
           value <= high;
}

// Valid UTF-8 of at most limit bytes, as MQTT wants its strings.
bool mqttString(const std::string& s, size_t limit = MQTT_STRING_MAX)
{
    return s.size() <= limit &&
           mosquitto_validate_utf8(s.c_str(), static_cast<int>(s.size())) ==
               MOSQ_ERR_SUCCESS;
}

// The longest topic published under the prefix ends in this.
const std::string LONGEST_SUFFIX = "/availability";

// What is wrong with a prefix of topics to publish under, or null.
const char* topicFault(const std::string& s, size_t suffix)
{
    if (s.empty())
        return "an empty topic prefix";
    if (s.find_first_of("+#") != std::string::npos)
        return "a wildcard (+ or #) in a topic to publish to";
    // A '#' subscriber never sees them: they are the broker's.
    if (s[0] == '$')
        return "topics starting with $ are the broker's";
    if (s[0] == '/' || s.back() == '/' || s.find("//") != std::string::npos)
        return "an empty level (a leading, trailing or double /)";
    if (s.size() > MQTT_STRING_MAX - suffix)
        return "a topic longer than 65535 bytes";
    if (!mqttString(s))
        return "not UTF-8";
    return nullptr;
}

// The first line of the file, without its newline; a word if others may
// read it too.
bool readPassword(const char* path, std::string& password)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
        fprintf(stderr,
                "evsem-mqtt: warning: --password-file %s: mode %04o, readable "
                "by others than its owner (chmod 600 it)\n",
                path, static_cast<unsigned>(st.st_mode & 07777));
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    int e = errno;
    close(fd);
    errno = e;
    if (n < 0)
        return false;
    password.assign(buf, static_cast<size_t>(n));
    password = password.substr(0, password.find('\n'));
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return true;
}

// libmosquitto reads them at each connection: a missing one is a
// mistake to say now, by its option.
bool readable(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    char c;
    ssize_t n = read(fd, &c, 1);
    int e = errno;
    close(fd);
    errno = e;
    return n >= 0;
}

// libmosquitto reads PEM: without one certificate in it, a file of
// authorities is a mistake found only once the broker answers.
bool hasCertificate(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (64u << 20))
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    for (const char* label :
         {"CERTIFICATE", "TRUSTED CERTIFICATE", "X509 CERTIFICATE"})
        if (text.find(std::string("-----BEGIN ") + label + "-----") !=
            std::string::npos)
            return true;
    return false;
}

bool readableDir(const std::string& path)
{
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return false;
    closedir(d);
    return true;
}

std::string thisHost()
{
    char host[256] = "localhost";
    if (gethostname(host, sizeof host - 1) != 0)
        strcpy(host, "localhost");
    host[sizeof host - 1] = '\0';
    return host;
}

// One per machine and line, the same at every start, so that a new
// connection takes the place of an old one the broker still holds.
std::string defaultClientId(const Options& opts)
{
    std::string line = opts.name.substr(strlen("\\sem32\\"));
    for (char& c : line)
        c = c == '\\' ? '.' : static_cast<char>(tolower(c));
    return "evsem-mqtt-" + opts.hostName + "-" + line;
}

bool protocol(const char* text, int& version)
{
    if (strcmp(text, "mqttv311") == 0 || strcmp(text, "311") == 0)
        version = MQTT_PROTOCOL_V311;
    else if (strcmp(text, "mqttv5") == 0 || strcmp(text, "5") == 0)
        version = MQTT_PROTOCOL_V5;
    else
        return false;
    return true;
}

Parsed checkFiles(const Options& opts)
{
    if (!opts.cafile.empty() && !readable(opts.cafile))
        return badFile("--cafile", opts.cafile);
    if (!opts.capath.empty() && !readableDir(opts.capath))
        return badFile("--capath", opts.capath);
    if (!opts.cert.empty() && !readable(opts.cert))
        return badFile("--cert", opts.cert);
    if (!opts.key.empty() && !readable(opts.key))
        return badFile("--key", opts.key);
    if (!opts.cafile.empty() && !hasCertificate(opts.cafile)) {
        fprintf(stderr, "evsem-mqtt: --cafile %s: no certificate in it (PEM)\n",
                opts.cafile.c_str());
        return Parsed::BAD;
    }
    return Parsed::RUN;
}

// What a connection cannot tell: the name's form.
Parsed checkName(const Options& opts)
{
    ULONG holder = 0, publisher = 0;
    APIRET rc = LxQueryEventSemHolder(opts.name.c_str(), &holder, &publisher);
    if (rc == ERROR_INVALID_NAME)
        return bad("name", "invalid semaphore name", opts.name);
    if (rc == ERROR_FILENAME_EXCED_RANGE)
        return bad("name", "semaphore name too long", opts.name);
    return Parsed::RUN;
}

Parsed checkDiscovery(Options& opts)
{
    if (opts.homeassistant.empty())
        return Parsed::RUN;
    std::optional<std::string> id = appSpecificMachineId(DISCOVERY_APP_ID);
    if (!id) {
        fputs("evsem-mqtt: --homeassistant: no machine id in /etc/machine-id "
              "(systemd-machine-id-setup makes one)\n",
              stderr);
        return Parsed::BAD;
    }
    opts.machineId = *id;
    if (discoveryTopic(opts).size() > MQTT_STRING_MAX)
        return badTopic("--homeassistant", opts.homeassistant,
                        "the config's topic is longer than 65535 bytes");
    return Parsed::RUN;
}

Parsed checkTogether(Options& opts, const std::string& idPrefix)
{
    if (opts.cert.empty() != opts.key.empty())
        return bad(opts.cert.empty() ? "--key" : "--cert", "needs",
                   opts.cert.empty() ? "--cert" : "--key");
    // libmosquitto takes a client certificate only beside its own CAs.
    if (!opts.cert.empty() && opts.cafile.empty() && opts.capath.empty())
        return bad("--cert", "a client certificate needs",
                   "--cafile or --capath");
    if (opts.hasPassword && opts.user.empty())
        return bad("-P", "a password needs", "-u");
    if (!opts.clientId.empty() && !idPrefix.empty())
        return bad("-I", "goes without", "-i");
    Parsed r = checkFiles(opts);
    if (r == Parsed::RUN)
        r = checkName(opts);
    if (r != Parsed::RUN)
        return r;
    if (opts.port == 0)
        opts.port = opts.tls() ? 8883 : 1883;
    if (opts.prefix.empty())
        opts.prefix = "dcd_tracker/" + opts.hostName;
    if (!idPrefix.empty())
        opts.clientId = idPrefix + std::to_string(getpid());
    else if (opts.clientId.empty())
        opts.clientId = defaultClientId(opts);
    if (!mqttString(opts.clientId))
        return bad(idPrefix.empty() ? "-i" : "-I",
                   "not a client id of at most 65535 bytes of UTF-8",
                   opts.clientId.substr(0, 40));
    return checkDiscovery(opts);
}

} // namespace

std::string Options::trustOption() const
{
    if (!cafile.empty())
        return "--cafile " + cafile;
    if (!capath.empty())
        return "--capath " + capath;
    return "--tls-use-os-certs";
}

Parsed parseOptions(int argc, char* argv[], Options& opts)
{
    opts.hostName = thisHost();
    std::string idPrefix;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h:p:u:P:i:I:k:q:t:V:d", LONG_OPTIONS,
                            nullptr)) != -1) {
        switch (c) {
        case 'h':
            if (*optarg == '\0')
                return bad("-h", "empty host name", optarg);
            opts.host = optarg;
            break;
        case 'p':
            if (!number(optarg, 1, 65535, opts.port))
                return bad("-p", "invalid port", optarg);
            break;
        case 'u':
            if (!mqttString(optarg))
                return bad("-u", "not a user name of UTF-8", optarg);
            opts.user = optarg;
            break;
        case 'P':
            if (opts.hasPassword)
                return bad("-P", "one password only; again", "-P");
            if (strlen(optarg) > MQTT_STRING_MAX)
                return bad("-P", "longer than 65535 bytes", "...");
            opts.password = optarg;
            opts.hasPassword = true;
            break;
        case PASSWORD_FILE:
            if (opts.hasPassword)
                return bad("--password-file", "one password only; again",
                           "--password-file");
            if (!readPassword(optarg, opts.password))
                return badFile("--password-file", optarg);
            opts.hasPassword = true;
            break;
        case 'i':
            if (*optarg == '\0')
                return bad("-i", "empty client id", optarg);
            opts.clientId = optarg;
            break;
        case 'I':
            if (*optarg == '\0')
                return bad("-I", "empty client id prefix", optarg);
            idPrefix = optarg;
            break;
        case 'k':
            if (!number(optarg, 5, 65535, opts.keepalive))
                return bad("-k", "invalid keepalive", optarg);
            break;
        case 'q':
            if (!number(optarg, 0, 2, opts.qos))
                return bad("-q", "invalid qos", optarg);
            break;
        case 'V':
            if (!protocol(optarg, opts.protocol))
                return bad("-V", "not mqttv311 or mqttv5", optarg);
            break;
        case 'd':
            opts.debug = true;
            break;
        case 't':
            if (const char* why = topicFault(optarg, LONGEST_SUFFIX.size()))
                return badTopic("-t", optarg, why);
            opts.prefix = optarg;
            break;
        case CAFILE:
            opts.cafile = optarg;
            break;
        case CAPATH:
            opts.capath = optarg;
            break;
        case OS_CERTS:
            opts.osCerts = true;
            break;
        case CERT:
            opts.cert = optarg;
            break;
        case KEY:
            opts.key = optarg;
            break;
        case HOMEASSISTANT:
            opts.homeassistant = optarg != nullptr ? optarg : "homeassistant";
            // Its length is checked with the config's topic.
            if (const char* why = topicFault(opts.homeassistant, 0))
                return badTopic("--homeassistant", opts.homeassistant, why);
            break;
        case HELP:
            usage();
            return Parsed::DONE;
        case VERSION:
            printf("evsem-mqtt %s\n", EVSEM_VERSION);
            return Parsed::DONE;
        case ':':
            return bad(argv[optind - 1], "missing value for", argv[optind - 1]);
        default:
            return bad(argv[optind - 1], "unknown option", argv[optind - 1]);
        }
    }
    if (optind < argc)
        opts.name = argv[optind++];
    if (optind < argc)
        return bad("name", "unexpected argument", argv[optind]);
    return checkTogether(opts, idPrefix);
}
