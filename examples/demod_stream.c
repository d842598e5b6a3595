/*
 * demod_stream: one second of a demodulator's samples, checked by their times.
 *
 *     demod_stream PORT
 *
 * Connects to the qvServer on this machine at PORT, takes the first instrument
 * it lists, sets the output rate of the instrument's demodulator 0, subscribes
 * to that demodulator's samples and takes them for one second from the first
 * that arrives. Then it prints
 * the rate that the samples' times show and every gap between them (samples
 * the instrument made that did not arrive). Exit code 0 when samples arrived,
 * 1 when something failed (with the client library's text for the status),
 * 2 for a bad command line.
 *
 * Built with the rest of the system; the README shows how to build it alone.
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime */

#include "qvAPI.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The instrument runs at the rate nearest to this one that it can make. */
#define REQUESTED_RATE 1800.0 /* samples per second */
#define STREAM_SECONDS 1.0
/* How long the first samples may take to arrive. */
#define FIRST_SAMPLE_SECONDS 5.0
/* How long one qvAPIPollData waits for an event. */
#define POLL_TIMEOUT_MS 100

/* What the samples' times showed. */
typedef struct StreamCheck {
    double step;             /* seconds between two samples at the rate set */
    uint64_t samples;        /* samples received */
    uint64_t firstTime;      /* instrument time of the first, in clock ticks */
    uint64_t lastTime;       /* and of the last */
    uint64_t gaps;           /* places where samples are missing */
    uint64_t missing;        /* samples missing in them */
    uint32_t droppedBatches; /* times the library's event queue overflowed */
} StreamCheck;

/* Prints what failed with the library's text for the status. */
static void report(const char* what, QV_STATUS status) {
    const char* text = "";
    qvAPIGetError(status, &text, NULL);
    fprintf(stderr, "demod_stream: %s: %s (0x%04" PRIX32 ")\n", what, text, status);
}

static double secondsSince(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* The first instrument the server lists at its root ("DEV1234"), into name.
 * Returns 0, or 1 when there is none or the listing failed. */
static int firstInstrument(QvHandle* handle, char* name, size_t nameSize) {
    char list[4096];
    QV_STATUS status = qvAPIListNodes(handle, "/", list, sizeof list, 0);
    if (status != QV_NO_ERROR) {
        report("listing the instruments", status);
        return 1;
    }
    /* One node name a line. */
    for (const char* line = list; *line != '\0';) {
        const char* next = strchr(line, '\n');
        const size_t length = next ? (size_t)(next - line) : strlen(line);
        if (strncmp(line, "DEV", 3) == 0 && length < nameSize) {
            memcpy(name, line, length);
            name[length] = '\0';
            return 0;
        }
        line += next ? length + 1 : length;
    }
    fprintf(stderr, "demod_stream: the server lists no instrument\n");
    return 1;
}

/* Checks the times of the demodulator samples in one event. */
static void checkSamples(StreamCheck* check, const QvEvent* event) {
    for (uint32_t i = 0; i < event->count; ++i) {
        /* The data holds the samples as the server sent them: 64-byte records,
         * little-endian, the layout of DataDemodSample on this machine. */
        DataDemodSample sample;
        memcpy(&sample, event->data + (size_t)i * sizeof sample, sizeof sample);
        if (check->samples == 0) {
            check->firstTime = sample.timeStamp;
        } else if (sample.timeStamp <= check->lastTime) {
            printf("sample at %.6f s does not follow the one before; left out\n",
                   qvAPISecondsTimeStamp(sample.timeStamp));
            continue;
        } else {
            /* Times count ticks of the instrument's clock; consecutive samples
             * are one step apart, so a longer interval is samples lost. */
            const double interval = qvAPISecondsTimeStamp(sample.timeStamp - check->lastTime);
            const uint64_t steps = (uint64_t)(interval / check->step + 0.5);
            if (steps > 1) {
                ++check->gaps;
                check->missing += steps - 1;
                printf("gap: %" PRIu64 " missing before %.6f s\n", steps - 1,
                       qvAPISecondsTimeStamp(sample.timeStamp));
            }
        }
        check->lastTime = sample.timeStamp;
        ++check->samples;
    }
}

/* Takes the events of the subscription for STREAM_SECONDS from the first
 * samples on. Returns 0, or 1 when the library failed. */
static int takeSamples(QvHandle* handle, QvEvent* event, StreamCheck* check) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    double limit = FIRST_SAMPLE_SECONDS;
    while (secondsSince(&start) < limit) {
        QV_STATUS status = qvAPIPollData(handle, event, POLL_TIMEOUT_MS);
        if (status == QV_OVERFLOW || status == QV_BUFFER_TOO_SMALL) {
            /* The queue of events was full: the events that arrived meanwhile
             * were dropped. The samples' times show what they held. */
            ++check->droppedBatches;
            continue;
        }
        if (status != QV_NO_ERROR) {
            report("taking the samples", status);
            return 1;
        }
        /* QV_VALUE_NONE: nothing arrived within the time-out. */
        if (event->valueType != QV_VALUE_DEMODSAMPLE) continue;
        if (check->samples == 0) {
            clock_gettime(CLOCK_MONOTONIC, &start);
            limit = STREAM_SECONDS;
        }
        checkSamples(check, event);
    }
    return 0;
}

/* Sets the rate, streams and prints the findings. Returns the exit code. */
static int streamDemodulator(QvHandle* handle, const char* instrument) {
    char ratePath[QV_MAX_PATH_LENGTH];
    char samplePath[QV_MAX_PATH_LENGTH];
    snprintf(ratePath, sizeof ratePath, "/%s/DEMODS/0/RATE", instrument);
    snprintf(samplePath, sizeof samplePath, "/%s/DEMODS/0/SAMPLE", instrument);

    QV_STATUS status = qvAPISetValueD(handle, ratePath, REQUESTED_RATE);
    if (status != QV_NO_ERROR) {
        report("setting the rate", status);
        return 1;
    }
    /* The rate the instrument runs at. */
    double rate = 0.0;
    status = qvAPIGetValueD(handle, ratePath, &rate);
    if (status != QV_NO_ERROR) {
        report("reading the rate back", status);
        return 1;
    }
    if (!(rate > 0.0)) {
        fprintf(stderr, "demod_stream: %s reads %g: the demodulator does not stream\n", ratePath, rate);
        return 1;
    }
    printf("%s demodulator 0: rate set to %.2f samples/s\n", instrument, rate);

    /* The event record holds up to 4 MiB of data: never on the stack. */
    QvEvent* event = malloc(sizeof *event);
    if (!event) {
        fprintf(stderr, "demod_stream: no memory for the event record\n");
        return 1;
    }
    int result = 1;
    StreamCheck check = {.step = 1.0 / rate};
    status = qvAPISubscribe(handle, samplePath);
    if (status != QV_NO_ERROR) {
        report("subscribing to the samples", status);
    } else {
        result = takeSamples(handle, event, &check);
        status = qvAPIUnSubscribe(handle, samplePath);
        if (status != QV_NO_ERROR && result == 0) {
            report("unsubscribing", status);
            result = 1;
        }
    }
    free(event);
    if (result != 0) return result;

    if (check.samples == 0) {
        fprintf(stderr, "demod_stream: no samples arrived within %.0f s\n", FIRST_SAMPLE_SECONDS);
        return 1;
    }
    if (check.samples == 1) {
        fprintf(stderr, "demod_stream: one sample arrived in %.0f s\n", STREAM_SECONDS);
        return 1;
    }
    const double span = qvAPISecondsTimeStamp(check.lastTime - check.firstTime);
    printf("received %" PRIu64 " samples over %.6f s of instrument time: %.2f samples/s\n", check.samples, span,
           (double)(check.samples - 1) / span);
    if (check.gaps == 0)
        printf("no gaps\n");
    else
        printf("gaps: %" PRIu64 ", samples missing: %" PRIu64 "\n", check.gaps, check.missing);
    if (check.droppedBatches != 0)
        printf("the event queue overflowed %" PRIu32 " times: this program did not poll fast enough\n",
               check.droppedBatches);
    return 0;
}

int main(int argc, char** argv) {
    char* end = NULL;
    const unsigned long port = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || *end != '\0' || port == 0 || port > 65535) {
        fprintf(stderr, "usage: demod_stream PORT\n");
        return 2;
    }

    QvHandle* handle = NULL;
    QV_STATUS status = qvAPIInit(&handle);
    if (status != QV_NO_ERROR) {
        report("making a handle", status);
        return 1;
    }
    int result = 1;
    status = qvAPIConnect(handle, "localhost", (uint16_t)port);
    if (status != QV_NO_ERROR) {
        report("connecting to qvServer", status);
    } else {
        char instrument[64];
        if (firstInstrument(handle, instrument, sizeof instrument) == 0) result = streamDemodulator(handle, instrument);
        status = qvAPIDisconnect(handle);
        if (status != QV_NO_ERROR && result == 0) {
            report("disconnecting", status);
            result = 1;
        }
    }
    /* Also closes the connection when it is still open. */
    status = qvAPIDestroy(handle);
    if (status != QV_NO_ERROR && result == 0) {
        report("releasing the handle", status);
        result = 1;
    }
    return result;
}
