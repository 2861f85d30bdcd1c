/*
 * Gives a process its own event log file and reads the logged messages back, loads a host double
 * with the server variables of a GET, and picks headers out of a response's header text. The log's
 * path is process-wide state that useOwnEventLog sets and that eventMessages and clearEvents use,
 * so that call has to come first. The header lookups depend on their arguments alone.
 */
#include "road/road_support.h"
#include "platform/host_settings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <strings.h>
#include <unistd.h>

namespace quoril::test {

namespace {

std::string& eventLogPath() {
    // Built on the first call, which useOwnEventLog makes before it registers its exit handler, so
    // the string is destroyed only after that handler has used it.
    static std::string path;
    return path;
}

// The JSON string that starts at text[pos] (just after its opening quote), unescaped.
std::string jsonString(const std::string& text, std::size_t pos) {
    std::string out;
    while (pos < text.size() && text[pos] != '"') {
        char c = text[pos++];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Taking the character after the backslash here keeps an escaped quote from ending the
        // loop.
        c = text[pos++];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                // Four hex digits follow the u: 001b becomes the one byte 27.
                const unsigned long code = std::stoul(text.substr(pos, 4), nullptr, 16);
                pos += 4;
                // The log escapes only control characters this way.
                out += static_cast<char>(code);
                break;
            }
            default:
                out += c;
                break;
        }
    }
    return out;
}

}  // namespace

void useOwnEventLog() {
    char pattern[] = "/tmp/quoril-road-events-XXXXXX";
    // mkstemp fills in the X's in place, so pattern has to be a writable array, and it creates the
    // file.
    const int fd = mkstemp(pattern);
    if (fd < 0) throw std::runtime_error("no event log file");
    close(fd);
    eventLogPath() = pattern;
    setenv(host_settings::kEventLog, pattern, 1);
    // Removed when the process ends normally.
    std::atexit([] { std::remove(eventLogPath().c_str()); });
}

std::vector<std::string> eventMessages() {
    std::vector<std::string> messages;
    std::ifstream log(eventLogPath());
    const std::string key = "\"message\": \"";
    for (std::string line; std::getline(log, line);) {
        const std::size_t at = line.find(key);
        // Lines without this exact spelling of the key are skipped; the text starts right after
        // its opening quote.
        if (at != std::string::npos) messages.push_back(jsonString(line, at + key.size()));
    }
    return messages;
}

void clearEvents() { std::ofstream(eventLogPath(), std::ios::trunc); }

void scriptRequest(HostDouble& host, const std::string& path, const std::string& name) {
    host.setServerVariables({{"PATH_TRANSLATED", path},
                             {"PATH_INFO", name},
                             {"REQUEST_METHOD", "GET"},
                             {"SERVER_NAME", "127.0.0.1"},
                             {"SERVER_PORT", "80"},
                             {"SERVER_PROTOCOL", "HTTP/1.1"},
                             {"REMOTE_ADDR", "127.0.0.1"}});
}

std::size_t headerCount(const std::string& headerText, const std::string& name) {
    std::size_t count = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = headerText.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        const std::string line = headerText.substr(start, end - start);
        const std::size_t colon = line.find(':');
        // The colon's position must equal the name's length, so a longer name with the same start
        // does not match; a line without a colon gives npos and fails too.
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) ++count;
    }
    return count;
}

std::string headerValue(const std::string& headerText, const std::string& name) {
    std::size_t start = 0;
    for (std::size_t end; (end = headerText.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        const std::string line = headerText.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
            // Skips the colon and the one space after it.
            return line.substr(colon + 2);
        }
    }
    return {};
}

}  // namespace quoril::test
