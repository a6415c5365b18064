// SPDX-License-Identifier: MIT
/* The names of BlueZ's D-Bus interface as the project uses them: the bus
 * name, the object paths, the interfaces, the error names and the rule that
 * makes a device's object path from its address.  Shared by the library,
 * the simulator, the command-line host, the tests, bench and e2e (CMake
 * target vantle_bluez_names); internal to the project, not installed. */
#ifndef VANTLE_BLUEZ_NAMES_H
#define VANTLE_BLUEZ_NAMES_H

#include <string>
#include <string_view>

namespace bluez {

/* ---- bus name and object paths */
inline constexpr char kBusName[] = "org.bluez";
inline constexpr char kRootPath[] = "/org/bluez";         /* AgentManager1; parent of the adapters */
inline constexpr char kAdapterPath[] = "/org/bluez/hci0"; /* the adapter the library uses */
inline constexpr char kObjectManagerPath[] = "/";         /* BlueZ's ObjectManager */

/* ---- BlueZ's interfaces */
inline constexpr char kInterfacePrefix[] = "org.bluez.";
inline constexpr char kAdapterInterface[] = "org.bluez.Adapter1";
inline constexpr char kDeviceInterface[] = "org.bluez.Device1";
inline constexpr char kGattServiceInterface[] = "org.bluez.GattService1";
inline constexpr char kGattCharacteristicInterface[] = "org.bluez.GattCharacteristic1";
inline constexpr char kGattDescriptorInterface[] = "org.bluez.GattDescriptor1";
inline constexpr char kAgentManagerInterface[] = "org.bluez.AgentManager1";
inline constexpr char kBatteryInterface[] = "org.bluez.Battery1";

/* ---- the bus's standard interfaces, as BlueZ serves them */
inline constexpr char kObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
inline constexpr char kIntrospectableInterface[] = "org.freedesktop.DBus.Introspectable";

/* ---- BlueZ's error names */
inline constexpr char kErrorPrefix[] = "org.bluez.Error.";
inline constexpr char kErrorFailed[] = "org.bluez.Error.Failed";
inline constexpr char kErrorInProgress[] = "org.bluez.Error.InProgress";
inline constexpr char kErrorNotReady[] = "org.bluez.Error.NotReady";
inline constexpr char kErrorNotSupported[] = "org.bluez.Error.NotSupported";
inline constexpr char kErrorNotPermitted[] = "org.bluez.Error.NotPermitted";
inline constexpr char kErrorInvalidArguments[] = "org.bluez.Error.InvalidArguments";
inline constexpr char kErrorDoesNotExist[] = "org.bluez.Error.DoesNotExist";
inline constexpr char kErrorAlreadyConnected[] = "org.bluez.Error.AlreadyConnected";
inline constexpr char kErrorAlreadyExists[] = "org.bluez.Error.AlreadyExists";

/* ---- the bus's own error names in BlueZ's answers */
inline constexpr char kErrorUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr char kErrorUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr char kErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kErrorInvalidSignature[] = "org.freedesktop.DBus.Error.InvalidSignature";

/* The object path of the device with this address below an adapter:
 * "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" for "AA:BB:CC:DD:EE:FF".  BlueZ
 * writes addresses in capitals; the address is taken as given. */
inline std::string devicePath(std::string_view address, std::string_view adapterPath = kAdapterPath)
{
    std::string path(adapterPath);
    path += "/dev_";
    for (char c : address)
        path += c == ':' ? '_' : c;
    return path;
}

} // namespace bluez

#endif /* VANTLE_BLUEZ_NAMES_H */
