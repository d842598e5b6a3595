/*
 * Cuts fed bytes into lines. A line that lies wholly inside one read goes to the consumer straight
 * from the data, while one split across reads is gathered in pending_ first. lineFeedDue_ carries
 * a carriage return's possible newline into the next feed, and dropping_ carries the skipping of
 * an overlong line across reads.
 */
#include "server/text/AsciiLineAssembler.h"

namespace tarnix {
namespace {

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

std::size_t findLineEnd(const char* data, std::size_t from, std::size_t length) {
    while (from < length && !isLineEnd(data[from])) ++from;
    return from;
}

}  // namespace

void AsciiLineAssembler::stop() {
    pending_.clear();
    dropping_ = false;
    lineFeedDue_ = false;
}

std::size_t AsciiLineAssembler::feed(const char* data, std::size_t length, Consumer& consumer) {
    std::size_t at = 0;
    while (at < length) {
        if (lineFeedDue_) {
            lineFeedDue_ = false;
            // A newline right after the carriage return that ended the last line belongs to that
            // line and is skipped; if it was the last byte, the feed is done.
            if (data[at] == '\n' && ++at == length) break;
        }
        std::size_t end = findLineEnd(data, at, length);
        bool complete = end < length;
        std::size_t pieceLength = end - at;
        if (dropping_) {
            if (complete) dropping_ = false;
        } else if (pending_.size() + pieceLength > maxLineLength_) {
            pending_.clear();
            dropping_ = !complete;
            consumer.overlong();
        } else if (!complete) {
            pending_.append(data + at, pieceLength);
        } else {
            bool goOn;
            if (pending_.empty()) {
                // The extra byte hands over the line end too: "ls\n" with at 0 and end 2 gives a
                // length of 3.
                goOn = consumer.line(data + at, pieceLength + 1);
            } else {
                pending_.append(data + at, pieceLength + 1);
                std::string line;
                line.swap(pending_);
                goOn = consumer.line(line.data(), line.size());
            }
            if (!goOn) {
                // The line is taken with the newline that ends it after a
                // carriage return; one still to come is told by lineFeedDue.
                const bool carriageReturn = data[end] == '\r';
                stop();
                if (carriageReturn && end + 1 < length && data[end + 1] == '\n') return end + 2;
                lineFeedDue_ = carriageReturn && end + 1 == length;
                return end + 1;
            }
        }
        if (complete) lineFeedDue_ = data[end] == '\r';
        at = complete ? end + 1 : length;
    }
    return length;
}

void AsciiLineAssembler::finish(Consumer& consumer) {
    bool hadLine = !pending_.empty() && !dropping_;
    std::string line;
    line.swap(pending_);
    dropping_ = false;
    if (!hadLine) return;
    line.push_back('\n');
    consumer.line(line.data(), line.size());
}

}  // namespace tarnix
