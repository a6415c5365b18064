// SPDX-License-Identifier: MIT
/* Marks the symbols that libvantle exports; everything else is hidden. */
#ifndef VANTLE_EXPORT_H
#define VANTLE_EXPORT_H

#define VANTLE_EXPORT __attribute__((visibility("default")))

#endif /* VANTLE_EXPORT_H */
