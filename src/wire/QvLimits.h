/*
 * Limits of a request that the server and its client library share. Plain C,
 * so that the client's public header can include it.
 */
#ifndef QV_WIRE_LIMITS_H
#define QV_WIRE_LIMITS_H

/* The longest path text of a request, in characters (several paths separated
 * by blanks count together). */
#define QV_MAX_PATH_LENGTH 256

#endif /* QV_WIRE_LIMITS_H */
