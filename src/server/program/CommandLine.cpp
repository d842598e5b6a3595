/*
 * Defines the qvServer command line with boost::program_options, adds a checked port type, prints
 * the help epilogue and turns parsed arguments into ServerOptions. serverOptionTable builds the
 * table, and parseServerOptions parses against it. While storing the port, the library calls
 * `validate`, and `notify` runs after `store`. Every error surfaces as an option-library
 * exception.
 */
#include "server/program/CommandLine.h"

#include "core/Logging.h"
#include "platform/process/CommandLineWords.h"
#include "platform/process/InstanceLock.h"
#include "platform/usb/InstrumentDirectory.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <iomanip>
#include <ostream>

namespace po = boost::program_options;

namespace tarnix {

// default_value needs this to render the default, so the help shows "8005".
std::ostream& operator<<(std::ostream& out, const TcpPort& port) { return out << port.number; }

// A second --port throws before the text is looked at. At most five digits keeps stoul from
// overflowing. "70000" passes the digit check but exceeds 65535, "0" is below 1, and "", "+80" or
// "8a" fail the digit check; all of these throw. "08005" is accepted as 8005.
void validate(boost::any& value, const std::vector<std::string>& texts, TcpPort*, int) {
    po::validators::check_first_occurrence(value);
    const std::string& text = po::validators::get_single_string(texts);
    uint32_t number = 0;
    const bool digits = !text.empty() && text.size() <= 5 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    if (digits) number = uint32_t(std::stoul(text));
    if (!digits || number < 1 || number > 65535) throw po::invalid_option_value(text);
    value = TcpPort{uint16_t(number)};
}

// prog-always and endless take an explicit value, for example "--endless false". help, version and
// open-override are bare switches.
po::options_description serverOptionTable() {
    po::options_description table("Options");
    table.add_options()
        ("help,h", "Produce help message")
        ("version,v", "Print version string")
        ("prog-always", po::value<bool>()->default_value(false), "Always program a bitstream")
        ("open-override", "Start the server listening on connections from outside")
        ("port,p", po::value<TcpPort>()->default_value(TcpPort{8005}), "The port on which the server should listen")
        ("endless", po::value<bool>()->default_value(true), "Run the server in endless mode")
        ("debug", po::value<int32_t>()->default_value(logging::kDefaultLogLevel),
         "Set the debug level (trace:0, info:1, debug:2, warning:3, error:4, fatal:5, status:6)");
    return table;
}

// The indent of 24 spaces lines continuation text up after the 2-space margin and the 22-wide name
// column.
void printHelpEpilogue(std::ostream& out, const std::string& instrumentFolder, const std::string& tempFolder) {
    const char* const indent = "                        ";
    // setw applies only to the next output, but std::left stays set on `out` after this function
    // returns.
    const auto variable = [&out](const char* name) -> std::ostream& {
        return out << "  " << std::left << std::setw(22) << name;
    };
    out << "\nEnvironment:\n";
    variable(platform::usb::kInstrumentDirVariable)
        << "the instrument folder; each simulated instrument is a\n"
        << indent << "socket in it (now: " << instrumentFolder << ")\n";
    variable("TMPDIR") << "the temporary folder (now: " << tempFolder << "); the log files\n"
                       << indent << "go to qvServerLog in it, one or more for each start, and\n"
                       << indent << "the instrument folder is lq3-instruments in it by default\n";
    variable(platform::kInstanceNameOverrideVariable)
        << "the name by which one server runs on a machine at a time;\n"
        << indent << "a second server needs another one (and another port)\n";
    out << "\nStop: Ctrl-C; with --endless false a key press too.\n";
}

// Words that belong to no option are refused before anything is stored. notify runs after store so
// that every value is complete first.
ServerOptions parseServerOptions(int argc, const char* const argv[], const po::options_description& table) {
    const po::parsed_options parsed = po::parse_command_line(argc, argv, table);
    platform::refuseStrayWords(parsed);
    po::variables_map values;
    po::store(parsed, values);
    po::notify(values);

    ServerOptions options;
    // Switches count as set when present at all; options with defaults always have a value, so
    // `as` cannot find them missing.
    options.help = values.count("help") != 0;
    options.version = values.count("version") != 0;
    options.openOverride = values.count("open-override") != 0;
    options.progAlways = values["prog-always"].as<bool>();
    options.port = values["port"].as<TcpPort>().number;
    options.endless = values["endless"].as<bool>();
    options.debug = values["debug"].as<int32_t>();
    return options;
}

}  // namespace tarnix
