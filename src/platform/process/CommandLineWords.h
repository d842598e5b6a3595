#pragma once
// The programs' command lines (qvServer, lq3sim) declare no positional
// arguments. The option library would drop such a word without a word (as
// "qvServer 8100" with its -p forgotten, or "lq3sim 1234" with its --serial):
// a command line that holds one is refused instead.
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>

namespace tarnix {
namespace platform {

// Throws the option library's error naming the first word of `parsed` that
// belongs to no option.
inline void refuseStrayWords(const boost::program_options::parsed_options& parsed) {
    for (const boost::program_options::option& word : parsed.options)
        if (word.position_key >= 0 && !word.value.empty())
            throw boost::program_options::error("unexpected argument '" + word.value.front() + "'");
}

}  // namespace platform
}  // namespace tarnix
