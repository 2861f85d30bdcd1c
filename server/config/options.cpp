/*
 * Builds the ServerOptions from three layers, weakest first: the table's defaults, the --config
 * file, the command line. parseOptions collects all its arguments before it applies them, because
 * --config may stand anywhere and the file's values must be in place before the command line
 * overrides them. Applier runs the rows' setters and remembers which layer last gave each option.
 * Checks that compare options with one another come last, on the final values, and the first
 * failure ends the parse with its message.
 */
#include "config/options.h"

#include <algorithm>
#include <map>

#include "config/config_file.h"
#include "config/option_table.h"

namespace quoril::server {
namespace {

// Where a value came from; a repeatable option given at a layer drops its values of the lower
// ones (the command line's --listen replaces the file's).
enum class Layer { Default, ConfigFile, CommandLine };

class Applier {
  public:
    explicit Applier(ServerOptions& options) : options_(options) {}

    // Empty when the value was taken.
    std::string apply(const OptionRow& row, const std::string& value, Layer layer) {
        auto [it, first] = layers_.emplace(&row, layer);
        // Only the first value from a higher layer resets: with two listen lines in the file, the
        // first --listen clears both, and a second --listen, now at the same layer, is added. The
        // old layer must be read before the next line replaces it.
        if (!first && it->second < layer && row.repeatable()) row.reset(options_);
        it->second = layer;
        // set is null for actions other than Set, so such a row must not get here.
        if (!row.set(options_, value))
            return "bad value for --" + std::string(row.name) + ": " + value;
        return {};
    }

    // The layer that gave the option last; Default when none did.
    Layer layerOf(std::string_view name) const {
        auto it = layers_.find(findOption(name));
        return it == layers_.end() ? Layer::Default : it->second;
    }

  private:
    ServerOptions& options_;
    std::map<const OptionRow*, Layer> layers_;
};

}  // namespace

std::string versionText() { return "quoril-server " QUORIL_VERSION; }

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions result;
    ServerOptions& o = result.options;
    auto fail = [&result](std::string message) {
        result.outcome = ParsedOptions::Outcome::Error;
        result.error = std::move(message);
        return result;
    };
    Applier applier(o);
    for (const OptionRow& row : optionRows()) {
        if (row.defaultApplied()) applier.apply(row, std::string(row.byDefault), Layer::Default);
    }

    // The command line's options, each with its value; --config FILE is split off, and the rest
    // is applied after the file's options.
    struct Given {
        const OptionRow* row;
        std::string value;
    };
    std::vector<Given> commandLine;
    std::string configPath;
    std::string positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i] == "-h" ? "--help" : args[i];
        std::string value;
        bool inlineValue = false;
        // Only the first = splits: "--static=/s=dir" gives the value "/s=dir".
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        // MODULE:CALLABLE alone, as gunicorn and uWSGI take it.
        if (name.rfind("-", 0) != 0) {
            if (!positional.empty())
                return fail("one app only: " + positional + " and " + name + " were given");
            positional = name;
            commandLine.push_back(Given{findOption("app"), name});
            continue;
        }
        const OptionRow* row = name.rfind("--", 0) == 0 ? findOption(name.substr(2)) : nullptr;
        if (row == nullptr) return fail("unknown option " + name);
        if (!row->takesValue() && inlineValue) return fail("option " + name + " takes no value");
        if (row->takesValue() && !inlineValue) {
            if (i + 1 >= args.size()) return fail("option " + name + " needs a value");
            // The next argument is the value whatever it starts with, so "--access-log -" works.
            value = args[++i];
        }
        // Help, version and man return at once: the config file is not read and later arguments
        // are not looked at.
        switch (row->action) {
            case OptionAction::Help:
                result.outcome = ParsedOptions::Outcome::Help;
                return result;
            case OptionAction::Version:
                result.outcome = ParsedOptions::Outcome::Version;
                return result;
            case OptionAction::Man:
                result.outcome = ParsedOptions::Outcome::Man;
                return result;
            case OptionAction::Config:
                if (value.empty()) return fail("option --config needs a file");
                // A second --config replaces the first.
                configPath = value;
                break;
            case OptionAction::Set:
                commandLine.push_back(Given{row, value});
                break;
        }
    }
    if (!configPath.empty()) {
        ConfigArgs config = readConfigFile(configPath);
        if (!config.ok) return fail(config.error);
        for (const ConfigLine& line : config.lines) {
            std::string error = applier.apply(*line.option, line.value, Layer::ConfigFile);
            if (!error.empty())
                return fail(configPath + ":" + std::to_string(line.line) + ": " + error);
        }
    }
    for (const Given& given : commandLine) {
        std::string error = applier.apply(*given.row, given.value, Layer::CommandLine);
        if (!error.empty()) return fail(error);
    }

    // The access log is dropped only when that is what the user said last: the command line's
    // --quiet overrides a config file's access-log, but the two together are a contradiction.
    const Layer quiet = applier.layerOf("quiet"), accessLog = applier.layerOf("access-log");
    if (quiet != Layer::Default && quiet == accessLog)
        return fail("--quiet turns the access log off, so --access-log " + o.accessLog +
                    " would never be written: give one of the two");
    // A file's quiet gives way to --access-log on the command line, while a file's access-log does
    // not undo --quiet.
    if (accessLog > quiet) o.quiet = false;

    if (o.listen.empty()) {
        ListenAddress fallback;
        parseListenAddress(std::string(findOption("listen")->byDefault), false, fallback);
        o.listen.push_back(std::move(fallback));
    }
    if (o.root.empty() && !o.app.given())
        return fail("give the app to serve (MODULE:CALLABLE) or --root DIR, or both");
    // The layer is asked because a typed "--mount /" has the same value as the default.
    if (!o.app.given() && applier.layerOf("mount") != Layer::Default)
        return fail("--mount " + o.mount + " needs an app (MODULE:CALLABLE) to mount there");
    const bool anyTls =
        std::any_of(o.listen.begin(), o.listen.end(), [](const ListenAddress& a) { return a.tls; });
    if ((anyTls || !o.tls.clientCa.empty()) && (o.tls.certificate.empty() || o.tls.key.empty()))
        return fail("--listen-tls and --tls-client-ca need --tls-cert FILE and --tls-key FILE");
    // Lowering --max-header-size to 4096 alone fails here, as --max-request-line is still 8192.
    if (o.maxRequestLine > o.maxHeaderBytes)
        return fail("--max-request-line must not exceed --max-header-size");
    // Checked only now, so that --status-public counts wherever it stands.
    for (const ListenAddress& a : o.statusListen) {
        if (!a.local() && !o.statusPublic)
            return fail("--status-listen " + a.text() +
                        ": the metrics are for this machine (a loopback address or unix:PATH); "
                        "--status-public serves them to every network that reaches it");
    }
    return result;
}

}  // namespace quoril::server
