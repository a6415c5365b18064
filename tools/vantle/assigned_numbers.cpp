// SPDX-License-Identifier: MIT
/* The names of well-known 16-bit UUIDs: the Bluetooth SIG's assigned
 * numbers for GATT services, characteristics and descriptors, one table
 * each and one lookup for all. */
#include "cli.h"

namespace vantle_cli {

namespace {

// Pairs one 16-bit UUID with the text shown for it. The three tables below hold services,
// characteristics and descriptors separately, and the public functions at the end each hand their
// own table to the shared lookup(). The tables are constant, so the names they give out are string
// literals that live as long as the program and must not be freed.
struct KnownName {
    uint16_t uuid;
    const char *name;
};

/* Assigned numbers of the Bluetooth SIG for GATT services. */
const KnownName kServices[] = {
    {0x1800, "Generic Access"},
    {0x1801, "Generic Attribute"},
    {0x1802, "Immediate Alert"},
    {0x1803, "Link Loss"},
    {0x1804, "Tx Power"},
    {0x1805, "Current Time"},
    {0x1806, "Reference Time Update"},
    {0x1807, "Next DST Change"},
    {0x1808, "Glucose"},
    {0x1809, "Health Thermometer"},
    {0x180A, "Device Information"},
    {0x180D, "Heart Rate"},
    {0x180E, "Phone Alert Status"},
    {0x180F, "Battery Service"},
    {0x1810, "Blood Pressure"},
    {0x1811, "Alert Notification"},
    {0x1812, "Human Interface Device"},
    {0x1813, "Scan Parameters"},
    {0x1814, "Running Speed and Cadence"},
    {0x1815, "Automation IO"},
    {0x1816, "Cycling Speed and Cadence"},
    {0x1818, "Cycling Power"},
    {0x1819, "Location and Navigation"},
    {0x181A, "Environmental Sensing"},
    {0x181B, "Body Composition"},
    {0x181C, "User Data"},
    {0x181D, "Weight Scale"},
    {0x181E, "Bond Management"},
    {0x181F, "Continuous Glucose Monitoring"},
    {0x1820, "Internet Protocol Support"},
    {0x1821, "Indoor Positioning"},
    {0x1822, "Pulse Oximeter"},
    {0x1823, "HTTP Proxy"},
    {0x1824, "Transport Discovery"},
    {0x1825, "Object Transfer"},
    {0x1826, "Fitness Machine"},
    {0x1827, "Mesh Provisioning"},
    {0x1828, "Mesh Proxy"},
    {0x1829, "Reconnection Configuration"},
};

/* Assigned numbers of the Bluetooth SIG for GATT characteristics. */
const KnownName kCharacteristics[] = {
    {0x2A00, "Device Name"},
    {0x2A01, "Appearance"},
    {0x2A04, "Peripheral Preferred Connection Parameters"},
    {0x2A05, "Service Changed"},
    {0x2A06, "Alert Level"},
    {0x2A07, "Tx Power Level"},
    {0x2A19, "Battery Level"},
    {0x2A1C, "Temperature Measurement"},
    {0x2A1D, "Temperature Type"},
    {0x2A1E, "Intermediate Temperature"},
    {0x2A21, "Measurement Interval"},
    {0x2A23, "System ID"},
    {0x2A24, "Model Number String"},
    {0x2A25, "Serial Number String"},
    {0x2A26, "Firmware Revision String"},
    {0x2A27, "Hardware Revision String"},
    {0x2A28, "Software Revision String"},
    {0x2A29, "Manufacturer Name String"},
    {0x2A2A, "IEEE 11073-20601 Regulatory Certification Data List"},
    {0x2A35, "Blood Pressure Measurement"},
    {0x2A37, "Heart Rate Measurement"},
    {0x2A38, "Body Sensor Location"},
    {0x2A39, "Heart Rate Control Point"},
    {0x2A49, "Blood Pressure Feature"},
    {0x2A50, "PnP ID"},
    {0x2A53, "RSC Measurement"},
    {0x2A5B, "CSC Measurement"},
    {0x2A63, "Cycling Power Measurement"},
    {0x2A6D, "Pressure"},
    {0x2A6E, "Temperature"},
    {0x2A6F, "Humidity"},
    {0x2A9D, "Weight Measurement"},
    {0x2A9E, "Weight Scale Feature"},
    {0x2AA6, "Central Address Resolution"},
    {0x2B29, "Client Supported Features"},
    {0x2B2A, "Database Hash"},
    {0x2B3A, "Server Supported Features"},
};

/* Assigned numbers of the Bluetooth SIG for GATT descriptors. */
const KnownName kDescriptors[] = {
    {0x2900, "Characteristic Extended Properties"},
    {0x2901, "Characteristic User Description"},
    {0x2902, "Client Characteristic Configuration"},
    {0x2903, "Server Characteristic Configuration"},
    {0x2904, "Characteristic Presentation Format"},
    {0x2905, "Characteristic Aggregate Format"},
    {0x2906, "Valid Range"},
    {0x2907, "External Report Reference"},
    {0x2908, "Report Reference"},
    {0x290B, "Environmental Sensing Configuration"},
    {0x290C, "Environmental Sensing Measurement"},
    {0x290D, "Environmental Sensing Trigger Setting"},
};

// Takes the table by reference to array so that N is deduced from it: a table can grow by a row
// without a count to update, but a plain pointer will not compile here.
template <size_t N> const char *lookup(const KnownName (&table)[N], uint16_t uuid)
{
    // A linear scan that compares each row in turn, so rows need no sorting. Should a number be
    // entered twice, the earlier row wins and the later one is never reached.
    for (const KnownName &known : table)
        if (known.uuid == uuid)
            return known.name;
    // A number without a row is an ordinary result, since the tables list a selection; callers
    // have to handle null.
    return nullptr;
}

} // namespace

// Looks among the services alone: 0x180F gives "Battery Service", while 0x2A19, a characteristic's
// number, gives null.
const char *service_name(uint16_t uuid16)
{
    return lookup(kServices, uuid16);
}

// Looks among the characteristics alone: 0x2A19 gives "Battery Level". The caller must already
// know what kind of attribute it holds, because no other table is tried.
const char *characteristic_name(uint16_t uuid16)
{
    return lookup(kCharacteristics, uuid16);
}

// Looks among the descriptors alone: 0x2902 gives "Client Characteristic Configuration", and
// 0x290A, which has no row, gives null.
const char *descriptor_name(uint16_t uuid16)
{
    return lookup(kDescriptors, uuid16);
}

} // namespace vantle_cli
