// The built-in catalogue as users know it: each driver's display name, categories, connection
// (its kind, or for a choice the id of the option offered first) and that connection's transport.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::drivers_test {

// Holds the expected facts about the built-in drivers as constant data, handed out by two accessor
// functions. Catalogue rows say how a driver is presented and connected; family rows say which
// actions, states and events it declares. The lists share no pointer or index: a driver's id, such
// as "denon-avr", ties its two rows together. Both lists are function-local statics, so the first
// call builds the list and later calls return the same object, with no set-up step. Rows are
// positional initialisers, so the order of the struct members is part of the data format.
struct CatalogueEntry {
    // Key of the row: lower-case letters, digits and hyphens. The family list uses the same
    // spelling, so "govee-lan" finds the LAN driver in both lists and "govee" the cloud one.
    // Compare whole ids: a prefix match would mix up these two, and also "tesla" with
    // "tesla-powerwall". No id occurs twice in the catalogue, so a search can stop at its first
    // hit. Rename an id in both lists together, because nothing links them at compile time and a
    // missed one shows up merely as a failed lookup.
    std::string id;
    // Compared as exact text, so case, spacing and punctuation count: "ntfy" and "eWeLink
    // (Sonoff)" start with a small letter on purpose of the data, and a suffix such as
    // "(unofficial)" is part of the name, not a flag. Some names hold accented letters, for
    // example "Global Caché" and "IKEA Trådfri". The string stores bytes, so where literals are
    // encoded as UTF-8 the word "Caché" has a size of 6 for 5 visible letters; cutting or padding
    // by size() can split a letter.
    std::string display_name;
    // One or more of "light", "switch", "climate", "sensor", "security", "media" and "generic"; no
    // row leaves the list empty. The order is not normalised: "aqara-cloud" has light before
    // switch, while "meross" has switch before light. Comparing two vectors with == depends on
    // that order, so sorting a row's categories for tidiness changes what an ordered comparison
    // accepts. "generic" is an ordinary value that can stand beside others, as in the
    // "homeassistant" row, which has five categories.
    std::vector<std::string> categories;
    // Two forms share this string, told apart by the "choice:" prefix. Without it the text is the
    // connection kind itself; with it, the rest is an option id. "choice:cloud" therefore splits
    // after 7 characters into the prefix and the id "cloud". The prefix must be tested before the
    // text is read as a kind: "lutron-caseta" has "choice:tcp", a choice whose first option is
    // called "tcp", while "lutron-homeworks" has plain "tcp" and offers no choice. Putting another
    // option first in a driver changes the expected value here.
    std::string connection;  // "tcp", "http", or "choice:<first option id>"
    // Either "tcp" or "http" in the rows below. For a plain connection it equals the kind, but for
    // a choice it can't be worked out from the option id, which is why it has its own field:
    // "choice:local" goes with "http" for "awair" and with "tcp" for "heos". An option id may even
    // name another protocol, as "artnet" does with "choice:udp" and the transport "http". For a
    // choice, the value belongs to the option offered first, so it has to be looked at again when
    // that option changes.
    std::string transport;
};

// Gives every caller the same read-only list. Because the function is inline with external
// linkage, the static inside it is one object for the whole program, even when several test
// sources include this header. Building it on the first call also lets another static's
// initialiser or a test registration call it safely in terms of order, which a plain global in
// some other source would not guarantee. The list is destroyed at program exit, so destructors of
// other statics should not rely on it.
inline const std::vector<CatalogueEntry>& catalogue_entries() {
    // Since C++11 the first call builds this exactly once even if threads race for it. Rows stand
    // in byte order of their ids, where a hyphen sorts before letters: "home-connect" comes before
    // "homeassistant". Members are filled by position and four of the five are strings, so
    // swapping the connection and transport of a row still compiles and gives wrong expectations.
    // A row cut short also compiles, with the missing transport left as an empty string. A row
    // added here needs its counterpart in the family list.
    static const std::vector<CatalogueEntry> entries = {
        {"abode", "Abode Security (unofficial)", {"security"}, "choice:cloud", "http"},
        {"adguard-home", "AdGuard Home", {"generic"}, "choice:local", "http"},
        {"akuvox", "Akuvox IP Intercom", {"security"}, "http", "http"},
        {"ambient-weather", "Ambient Weather Station", {"sensor"}, "choice:cloud", "http"},
        {"amcrest", "Amcrest Camera/NVR", {"generic"}, "choice:local", "http"},
        {"anthem-avr", "Anthem AVM / MRX Processor", {"media"}, "tcp", "tcp"},
        {"aqara-cloud", "Aqara Open Platform", {"light", "switch"}, "choice:cloud", "http"},
        {"arlo", "Arlo (unofficial)", {"generic"}, "choice:cloud", "http"},
        {"artnet", "Art-Net / DMX", {"light"}, "choice:udp", "http"},
        {"august", "August Smart Lock (unofficial)", {"security"}, "choice:cloud", "http"},
        {"avpro-edge", "AVPro Edge Matrix Switcher (AC Series)", {"generic"}, "tcp", "tcp"},
        {"awair", "Awair Air Quality Monitor", {"sensor"}, "choice:local", "http"},
        {"biamp-tesira", "Biamp Tesira DSP", {"generic"}, "tcp", "tcp"},
        {"bond", "Bond Bridge", {"generic"}, "choice:local", "http"},
        {"bose-soundtouch", "Bose SoundTouch", {"media"}, "choice:local", "http"},
        {"broadlink", "Broadlink IR/RF Blaster", {"generic"}, "choice:local", "http"},
        {"crown-hiqnet", "Crown Amplifier (HiQnet, advanced)", {"generic"}, "tcp", "tcp"},
        {"dahua", "Dahua Camera / NVR / VTO Intercom", {"security"}, "http", "http"},
        {"daikin", "Daikin AC (WiFi adapter, BRP069)", {"climate"}, "http", "http"},
        {"denon-avr", "Denon / Marantz AVR", {"media"}, "choice:telnet", "tcp"},
        {"discord-webhook", "Discord Webhook", {"generic"}, "choice:webhook", "http"},
        {"doorbird", "DoorBird Video Intercom", {"security"}, "http", "http"},
        {"dsc-powerseries", "DSC PowerSeries (Envisalink)", {"security"}, "choice:envisalink", "tcp"},
        {"ecobee", "Ecobee Thermostat", {"climate"}, "choice:cloud", "http"},
        {"eero", "Eero (unofficial)", {"sensor"}, "choice:cloud", "http"},
        {"eisy", "Universal Devices ISY994/eisy", {"light", "climate"}, "choice:http", "http"},
        {"elgato-key-light", "Elgato Key Light", {"light"}, "choice:local", "http"},
        {"emporia-vue", "Emporia Vue Energy Monitor", {"sensor"}, "choice:cloud", "http"},
        {"enphase-envoy", "Enphase Envoy (local)", {"sensor"}, "choice:local", "http"},
        {"esphome", "ESPHome Device", {"light", "switch", "sensor"}, "choice:native", "tcp"},
        {"ewelink", "eWeLink (Sonoff)", {"switch"}, "choice:cloud", "http"},
        {"extron-matrix", "Extron Matrix Switcher (SIS)", {"generic"}, "tcp", "tcp"},
        {"fibaro", "Fibaro Home Center", {"light", "switch"}, "choice:local", "http"},
        {"flume", "Flume Water Monitor", {"sensor"}, "choice:cloud", "http"},
        {"frigate", "Frigate NVR", {"sensor"}, "choice:mqtt", "tcp"},
        {"furman-pwm", "Furman/Panamax Rack Power (CN Series)", {"generic"}, "tcp", "tcp"},
        {"generic-dimmer", "Generic Dimmable Light", {"light"}, "choice:http", "http"},
        {"genie-aladdin", "Genie Aladdin Connect (unofficial)", {"generic"}, "http", "http"},
        {"global-cache", "Global Caché (iTach/GC-100)", {"generic"}, "choice:local", "tcp"},
        {"google-cast", "Google Cast / Chromecast", {"media"}, "choice:local", "http"},
        {"govee", "Govee", {"light"}, "choice:cloud", "http"},
        {"govee-lan", "Govee (LAN API)", {"light"}, "choice:local", "http"},
        {"hai-omnilink", "HAI/Leviton OmniPro (OmniLink II)", {"security"}, "tcp", "tcp"},
        {"harmony-hub", "Logitech Harmony Hub", {"media"}, "choice:local", "http"},
        {"heos", "Denon HEOS", {"media"}, "choice:local", "tcp"},
        {"hikvision", "Hikvision Camera/NVR", {"generic"}, "choice:local", "http"},
        {"home-connect", "Home Connect (Bosch/Siemens)", {"generic"}, "choice:cloud", "http"},
        {"homeassistant", "Home Assistant", {"light", "switch", "climate", "sensor", "generic"}, "choice:http", "http"},
        {"honeywell-vista", "Honeywell/Ademco Vista (Envisalink)", {"security"}, "choice:envisalink", "tcp"},
        {"http-relay", "Generic HTTP Relay", {"switch"}, "choice:http", "http"},
        {"hydrawise", "Hunter Hydrawise", {"generic"}, "choice:cloud", "http"},
        {"ifttt", "IFTTT Webhooks", {"generic"}, "choice:cloud", "http"},
        {"ikea-tradfri", "IKEA Trådfri", {"light"}, "choice:gateway", "http"},
        {"intellifire", "IntelliFire Gas Fireplace (unofficial)", {"climate"}, "http", "http"},
        {"irobot-roomba", "iRobot Roomba (wifi)", {"generic"}, "choice:local", "http"},
        {"justaddpower", "Just Add Power (AV-over-IP)", {"generic"}, "choice:unified", "http"},
        {"kodi", "Kodi", {"media"}, "choice:local", "http"},
        {"konnected", "Konnected Alarm Panel Interface", {"security"}, "choice:local", "http"},
        {"kramer-matrix", "Kramer Matrix Switcher (Protocol 3000)", {"generic"}, "tcp", "tcp"},
        {"lg-display", "LG Commercial Display (Set-ID)", {"media"}, "tcp", "tcp"},
        {"lg-webos", "LG webOS TV", {"media"}, "choice:local", "http"},
        {"lifx", "LIFX", {"light"}, "choice:cloud", "http"},
        {"lutron-caseta", "Lutron Caséta", {"light"}, "choice:tcp", "tcp"},
        {"lutron-homeworks", "Lutron HomeWorks / RadioRA 2 / QS (Integration Protocol)", {"light"}, "tcp", "tcp"},
        {"matrix", "Matrix", {"generic"}, "choice:homeserver", "http"},
        {"meross", "Meross", {"switch", "light"}, "choice:cloud", "http"},
        {"middleatlantic-pdu", "Middle Atlantic Premium+ PDU (SNMP)", {"generic"}, "choice:snmp", "http"},
        {"moen-flo", "Moen Flo Water Shutoff", {"generic"}, "choice:cloud", "http"},
        {"mqtt-plug", "Generic MQTT Plug/Sensor", {"switch"}, "choice:mqtt", "tcp"},
        {"myq", "MyQ Garage (unofficial)", {"generic"}, "choice:cloud", "http"},
        {"nanoleaf", "Nanoleaf", {"light"}, "choice:local", "http"},
        {"neato", "Neato Robot Vacuum (unofficial)", {"generic"}, "choice:cloud", "http"},
        {"nec-display", "NEC Commercial Display (External Control)", {"media"}, "tcp", "tcp"},
        {"nest", "Google Nest (SDM API)", {"climate"}, "choice:cloud", "http"},
        {"netatmo", "Netatmo Weather Station", {"sensor"}, "choice:cloud", "http"},
        {"netro", "Netro Irrigation", {"generic"}, "choice:cloud", "http"},
        {"ntfy", "ntfy", {"generic"}, "choice:server", "http"},
        {"nuki", "Nuki Smart Lock", {"security"}, "choice:bridge", "http"},
        {"onkyo-pioneer", "Onkyo / Pioneer / Integra AVR (eISCP)", {"media"}, "tcp", "tcp"},
        {"onvif", "ONVIF Camera", {"generic"}, "choice:local", "http"},
        {"opensprinkler", "OpenSprinkler", {"generic"}, "http", "http"},
        {"openweathermap", "OpenWeatherMap", {"sensor"}, "choice:cloud", "http"},
        {"opnsense", "OPNsense Firewall", {"generic"}, "choice:local", "http"},
        {"panasonic-display", "Panasonic Commercial Display (NTCONTROL)", {"media"}, "tcp", "tcp"},
        {"paradox", "Paradox Security (IP150)", {"security"}, "choice:ip150", "tcp"},
        {"pentair-intellicenter", "Pentair IntelliCenter", {"generic"}, "choice:local", "tcp"},
        {"philips-hue", "Philips Hue", {"light"}, "choice:http", "http"},
        {"pjlink", "Projector (PJLink)", {"media"}, "tcp", "tcp"},
        {"plex", "Plex Media Server", {"media"}, "choice:local", "http"},
        {"powerview", "Hunter Douglas PowerView", {"generic"}, "choice:local", "http"},
        {"presence", "Presence Detection (ping)", {"sensor"}, "choice:none", "http"},
        {"purpleair", "PurpleAir Air Quality Sensor", {"sensor"}, "choice:cloud", "http"},
        {"pushbullet", "Pushbullet", {"generic"}, "choice:cloud", "http"},
        {"pushover", "Pushover", {"generic"}, "choice:cloud", "http"},
        {"qsys-core", "QSC Q-SYS Core", {"generic"}, "tcp", "tcp"},
        {"rachio", "Rachio Irrigation", {"generic"}, "choice:cloud", "http"},
        {"radio-thermostat", "Radio Thermostat (CT30/CT80/Filtrete)", {"climate"}, "choice:local", "http"},
        {"rainbird", "Rain Bird Irrigation (LNK WiFi)", {"generic"}, "http", "http"},
        {"rainmachine", "RainMachine Irrigation", {"generic"}, "choice:local", "http"},
        {"reolink", "Reolink Camera", {"generic"}, "choice:local", "http"},
        {"resideo", "Resideo / Honeywell Home", {"climate"}, "choice:cloud", "http"},
        {"ring", "Ring (unofficial)", {"security"}, "choice:cloud", "http"},
        {"roborock", "Roborock Vacuum", {"generic"}, "choice:local", "http"},
        {"roku", "Roku", {"media"}, "choice:http", "http"},
        {"russound-rnet", "Russound RNET (legacy, lowest confidence)", {"generic"}, "tcp", "tcp"},
        {"samsung-mdc", "Samsung Commercial Display (MDC)", {"media"}, "tcp", "tcp"},
        {"samsung-tizen", "Samsung Tizen TV", {"media"}, "choice:local", "http"},
        {"sense-energy", "Sense Energy Monitor", {"sensor"}, "choice:cloud", "http"},
        {"sensibo", "Sensibo AC Control", {"climate"}, "choice:cloud", "http"},
        {"shelly", "Shelly (Gen1)", {"switch"}, "choice:http", "http"},
        {"simplisafe", "SimpliSafe (unofficial)", {"security"}, "choice:cloud", "http"},
        {"slack", "Slack", {"generic"}, "choice:cloud", "http"},
        {"smartthings", "Samsung SmartThings", {"light", "switch"}, "choice:cloud", "http"},
        {"solaredge", "SolarEdge Monitoring", {"sensor"}, "choice:cloud", "http"},
        {"somfy-mylink", "Somfy myLink (RTS shades)", {"generic"}, "choice:local", "tcp"},
        {"somfy-overkiz", "Somfy TaHoma / Overkiz", {"generic"}, "http", "http"},
        {"sonos", "Sonos", {"media"}, "choice:http", "http"},
        {"sony-bravia", "Sony Bravia Display (Simple IP Control)", {"media"}, "tcp", "tcp"},
        {"speedtest", "Internet Speed Test", {"sensor"}, "choice:none", "http"},
        {"spotify", "Spotify", {"media"}, "choice:cloud", "http"},
        {"squeezebox", "Squeezebox / Logitech Media Server", {"media"}, "choice:local", "http"},
        {"ssh-cli", "SSH / Generic CLI", {"generic"}, "http", "http"},
        {"switchbot", "SwitchBot", {"switch", "light"}, "choice:cloud", "http"},
        {"tado", "Tado Smart Thermostat", {"climate"}, "http", "http"},
        {"tasmota", "Tasmota (HTTP API)", {"switch"}, "http", "http"},
        {"telegram", "Telegram Bot", {"generic"}, "choice:cloud", "http"},
        {"tesla", "Tesla Vehicle (unofficial)", {"generic"}, "choice:cloud", "http"},
        {"tesla-powerwall", "Tesla Powerwall (local)", {"sensor"}, "choice:local", "http"},
        {"tesla-wall-connector", "Tesla Wall Connector (Gen 3, local monitoring)", {"sensor"}, "http", "http"},
        {"tplink-kasa", "TP-Link Kasa", {"switch", "light"}, "choice:local", "tcp"},
        {"tuya-local", "Tuya / SmartLife (local)", {"light", "switch"}, "choice:local", "tcp"},
        {"twilio", "Twilio SMS", {"generic"}, "choice:cloud", "http"},
        {"unifi-network", "UniFi Network Controller", {"sensor"}, "choice:local", "http"},
        {"unifi-protect", "UniFi Protect", {"generic"}, "choice:local", "http"},
        {"venstar", "Venstar Thermostat", {"climate"}, "choice:local", "http"},
        {"vizio-smartcast", "Vizio SmartCast TV", {"media"}, "choice:local", "http"},
        {"weatherflow-tempest", "WeatherFlow Tempest", {"sensor"}, "choice:cloud", "http"},
        {"webhook", "Generic Webhook", {"generic"}, "choice:cloud", "http"},
        {"wemo", "Belkin Wemo", {"switch"}, "choice:local", "http"},
        {"wiz", "WiZ", {"light"}, "choice:local", "http"},
        {"wyrestorm", "WyreStorm NetworkHD (NHD-CTL)", {"generic"}, "tcp", "tcp"},
        {"xbox", "Xbox (Live API)", {"media"}, "choice:cloud", "http"},
        {"xiaomi-miio", "Xiaomi Mi Home (miIO)", {"light", "switch"}, "choice:local", "http"},
        {"yamaha", "Yamaha / MusicCast AVR", {"media"}, "choice:local", "http"},
        {"zigbee2mqtt", "Zigbee2MQTT Device", {"light", "switch", "sensor"}, "choice:mqtt", "tcp"},
        {"zone-hub", "Multi-Zone Light + Climate Hub", {"light", "climate"}, "choice:http", "http"},
        {"zwave-js", "Z-Wave (zwave-js-server)", {"light", "switch"}, "choice:zwavejs", "http"},
    };
    // Returned by reference, so callers should bind it with const auto&; a plain auto would copy
    // the whole vector with its strings. The vector is const and is not resized after it is built,
    // so pointers and iterators to its rows stay valid until the program ends, and a test may keep
    // the address of a row it has found.
    return entries;
}

// What a family's tables give for each of its drivers: the actions and states with their roles and
// the events with their parameter names, in the order the tables list them. A role of "" means the
// tables give the item no role; a family whose tables have no role column leaves roles unchecked
// (std::nullopt).
struct FamilyItem {
    // Action ids are single words such as "setVolume"; state ids often have a dotted form such as
    // "light.level", but not in every driver: "daikin" has "power" and "roomTemp". The dot is part
    // of the id and must not be used to split it without allowing for ids that have none. An id
    // has meaning just within its driver and list: "mute" occurs in many drivers, and its role
    // differs between them, being "off" in "google-cast" and "" in "sonos".
    std::string id;
    // Three cases have to be kept apart. A name such as "level" is the expected role; "" is an
    // engaged optional holding an empty string, so has_value() is true and the expectation is that
    // there is no role; std::nullopt says nothing about the role. Test has_value() before
    // comparing, since std::nullopt compares unequal to any string and would turn "unchecked" into
    // a mismatch. value_or("") would be wrong too, as it merges the last two cases. An item
    // written without a second value also ends up as std::nullopt.
    std::optional<std::string> role;
};

// An event is kept apart from FamilyItem because it has parameter names where actions and states
// have a role. It also lacks an "unchecked" form: there is no optional here, so an empty parameter
// list can't be told from one that was left out by mistake. Write the braces out even when they
// are empty, as in {"connected", {}}, to show that the absence of parameters is meant.
struct FamilyEvent {
    // The id alone does not fix the parameters, so an event has to be looked up within its driver.
    // "stateChanged", for instance, has "relay" and "on" in "shelly", "zone", "field" and "value"
    // in "zone-hub", and "lightId" and "on" in "philips-hue". The reverse also happens: drivers
    // may report much the same thing under different ids, such as "zoneChange" in
    // "honeywell-vista" against "zoneOpen" and "zoneRestore" in "dsc-powerseries".
    std::string id;
    // Names are case-sensitive: the "ring" event of "dahua" has "Code" while "commandCompleted" of
    // "ssh-cli" has "code". Order counts if vectors are compared with ==. Use a single pair of
    // braces for the names, as in {"zone", "open"}. With a second pair, {{"zone", "open"}}, the
    // inner two literals would be taken as the begin and end pointers of one std::string, which
    // compiles but is undefined behaviour, because the pointers belong to different arrays.
    std::vector<std::string> params;
};

// One driver's declared interface. It is an aggregate filled by position as id, actions, states,
// events, and the rows below depend on that order. Actions and states have the same type, so the
// compiler does not notice if they are swapped; a new member is best added at the end with a
// default, so that the existing rows keep their meaning. Each of the two item lists picks its own
// way of giving roles, so one row can have checked action roles next to unchecked state roles.
struct FamilyEntry {
    // Matches CatalogueEntry::id and is the sole way from a family row to its catalogue row.
    // Positions do not correspond: the first row here is "anthem-avr", while the first in the
    // catalogue is "abode". Walking both lists with one index would therefore pair unrelated
    // drivers.
    std::string id;
    // Roles need not be unique within a driver: in "dsc-powerseries" both "armAway" and "armStay"
    // have "arm", whereas in "honeywell-vista" just "armAway" has it. A lookup by role must expect
    // several hits or none. A role can't be derived from the action's name either: "toggle" has
    // the role "toggle" in "http-relay" and "" in "shelly", and "openDoor" has "disarm" in
    // "doorbird". Copying a role from a similar driver without looking at its table can thus give
    // a wrong expectation.
    std::vector<FamilyItem> actions;
    // May be empty, and is then still written as {} when events follow: in "hai-omnilink" that {}
    // keeps the place, so that the next list lands in events. The roles used for states are "on",
    // "level" and "status", besides "". States that a driver sets at run time without declaring
    // them are left out and mentioned in the notes between the rows. For "lg-webos" the list thus
    // has "tv.paired" but not "pairing.clientKey", and a test that compares it with the states
    // seen at run time has to allow for such extras.
    std::vector<FamilyItem> states;
    // The default lets a row stop after its states, as "awair" does; the vector is then empty, the
    // same as if {} had been written. Tests can loop over it without a special case. As with
    // states, the list follows the declarations, not all that may be emitted: the "zigbee2mqtt"
    // row has "stateChanged" alone, although a note beside it names two more events. An event seen
    // at run time but not found here is therefore not in itself a mismatch.
    std::vector<FamilyEvent> events = {};
};

// Items of a table without a role column.
inline std::vector<FamilyItem> roles_unlisted(const std::vector<std::string>& ids) {
    // The result owns its strings. The callers below pass a braced list, which becomes a temporary
    // vector that dies at the end of the full expression, so items holding references or views
    // into ids would be left dangling. An empty ids gives an empty result, which cannot be told
    // from {}: with no items there is no role to leave unchecked.
    std::vector<FamilyItem> items;
    // Keeps the order and number of the ids and drops no duplicates. The explicit std::nullopt is
    // the point of the helper; passing "" instead would turn "the table has no role column" into
    // "the table gives no role" and make tests check something the table never said. For example,
    // {"power", "volume", "input"} becomes three items in that order, each with an empty optional.
    // The loop variable is a const reference, because ids is const, and the id is copied into the
    // new item.
    for (auto& id : ids) items.push_back({id, std::nullopt});
    // Returned by value and moved, or built in place, into the row being initialised, so the
    // helper keeps no state between calls and can be used several times in one row, as
    // "anthem-avr" does for its actions and its states.
    return items;
}

// Works like catalogue_entries(): built on the first call, one object for the whole program,
// read-only. The two functions do not call each other, so either may be used alone or first. To
// check a driver fully, take its id from one list, search the other for the same id, and treat a
// missing row as a failure; skipping it would let a driver go unchecked without notice.
inline const std::vector<FamilyEntry>& family_entries() {
    // Rows are grouped by family, not sorted, and the note above a group tells how its roles are
    // to be read. Choose the form by the table: roles_unlisted(...) where it has no role column,
    // and pairs with "" where it has one but gives the item no role. The "heos" row uses both:
    // "play" must have the role "on", "mute" must have none, and the role of "player.state" is not
    // checked. Changing a group from one form to the other makes its tests stricter or looser,
    // even though the ids stay the same.
    static const std::vector<FamilyEntry> entries = {
        // Text command drivers over TCP: the tables name actions and states without roles.
        {"anthem-avr", roles_unlisted({"powerOn", "powerOff", "setVolume", "setInput"}),
         roles_unlisted({"power", "volume", "input"})},
        {"avpro-edge", roles_unlisted({"route", "setScalerMode"}), {}},
        {"biamp-tesira", roles_unlisted({"setValue", "getValue", "toggle"}), roles_unlisted({"control.value"})},
        {"denon-avr", roles_unlisted({"turnOn", "turnOff", "setVolume", "mute", "unmute", "setInput"}),
         roles_unlisted({"power.on", "power.volume", "power.muted", "power.input"})},
        {"extron-matrix", roles_unlisted({"tie", "mute"}), {}},
        {"furman-pwm", roles_unlisted({"sequencerOn", "sequencerOff", "bankOn", "bankOff", "allOff"}), {}},
        {"global-cache", roles_unlisted({"sendIr", "setStateOn", "setStateOff", "discoverDevices"}),
         roles_unlisted({"connector.state"})},
        {"justaddpower", roles_unlisted({"setChannel", "setAudioChannel"}), {}},
        {"kramer-matrix", roles_unlisted({"route", "sendRaw"}), {}},
        {"lutron-caseta", roles_unlisted({"lightOn", "lightOff", "setLevel"}), roles_unlisted({"light.on", "light.level"}),
         {{"connected", {}}, {"stateChanged", {"id", "level"}}}},
        {"lutron-homeworks", roles_unlisted({"setLevel", "pressButton"}), roles_unlisted({"level"})},
        {"wyrestorm", roles_unlisted({"route", "disconnect"}), {}},

        // JSON message drivers over TCP: action roles listed, states without roles.
        {"heos",
         {{"play", "on"}, {"pause", "off"}, {"setVolume", "level"}, {"mute", ""}, {"unmute", ""}, {"discoverPlayers", ""}},
         roles_unlisted({"player.state", "discovery.players"})},
        {"pentair-intellicenter", {{"turnOn", "on"}, {"turnOff", "off"}, {"discoverCircuits", ""}},
         roles_unlisted({"discovery.circuits"})},
        {"qsys-core", {{"setControl", "level"}, {"getControl", ""}}, {}},
        {"somfy-mylink", {{"up", "on"}, {"down", "off"}, {"stop", ""}, {"discoverTargets", ""}},
         roles_unlisted({"discovery.targets"})},
        {"tplink-kasa", {{"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}, {"refresh", ""}},
         roles_unlisted({"device.on", "device.brightness"})},

        // Display and projector control drivers.
        {"lg-display", {{"powerOn", "on"}, {"powerOff", "off"}, {"setInputRaw", ""}}, {{"power", "on"}}},
        {"nec-display", {{"powerOn", "on"}, {"powerOff", "off"}}, {{"power", "on"}}},
        {"panasonic-display", {{"powerOn", "on"}, {"powerOff", "off"}, {"sendRaw", ""}}, {}},
        {"pjlink", {{"powerOn", "on"}, {"powerOff", "off"}, {"setInput", ""}, {"mute", ""}},
         {{"power", "on"}, {"input", ""}, {"lampHours", ""}, {"errorStatus", ""}}},
        {"samsung-mdc", {{"powerOn", "on"}, {"powerOff", "off"}, {"setInputRaw", ""}}, {{"power", "on"}}},
        {"sony-bravia", {{"powerOn", "on"}, {"powerOff", "off"}, {"setInput", ""}}, {{"power", "on"}}},

        // UDP control and SNMP drivers: the tables give action roles; states without roles.
        {"artnet", {{"setChannel", "level"}, {"setChannels", ""}, {"blackout", ""}}, {}},
        {"govee-lan", {{"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}, {"refresh", ""}},
         roles_unlisted({"device.on", "device.brightness"})},
        {"middleatlantic-pdu", {{"outletOn", "on"}, {"outletOff", "off"}, {"outletCycle", ""}, {"queryOutlet", ""}},
         roles_unlisted({"outlet.state"})},
        {"wiz", {{"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}, {"refresh", ""}},
         roles_unlisted({"bulb.on", "bulb.brightness"})},

        // miIO and Broadlink encrypted UDP drivers.
        {"broadlink", {{"sendCode", ""}, {"sendRawHex", ""}, {"enterLearning", ""}, {"readLearned", ""}},
         roles_unlisted({"learned.code"}), {{"authenticated", {}}, {"codeLearned", {"hex"}}}},
        {"roborock", {{"start", "on"}, {"pause", ""}, {"stop", ""}, {"dock", "off"}},
         roles_unlisted({"robot.state", "robot.batteryPercent"}), {{"response", {"result"}}}},
        {"xiaomi-miio", {{"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}, {"call", ""}},
         roles_unlisted({"device.on", "device.brightness"}), {{"response", {"result"}}}},

        // Google Cast.
        {"google-cast",
         {{"launchApp", ""}, {"stopApp", ""}, {"setVolume", "level"}, {"mute", "off"}, {"unmute", "on"}, {"send", ""}},
         {{"volume.level", "level"}, {"volume.muted", ""}, {"app.id", ""}},
         {{"status", {"status"}}, {"message", {"namespace", "payload"}}}},

        // Encrypted alarm panel drivers.
        {"hai-omnilink", {{"armAway", "arm"}, {"armDay", ""}, {"armNight", ""}, {"disarm", "disarm"}}, {},
         {{"connected", {}}, {"loginFailed", {}}}},
        {"paradox", {{"armAway", "arm"}, {"armStay", ""}, {"disarm", "disarm"}}, {}, {{"connected", {}}, {"loginFailed", {}}}},

        // Tuya local and ESPHome native drivers.
        {"esphome", {{"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}},
         roles_unlisted({"entity.on", "entity.brightness"}), {{"connected", {}}, {"stateChanged", {"key", "state"}}}},
        {"tuya-local", {{"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}, {"setDp", ""}, {"query", ""}},
         roles_unlisted({"power.on", "power.brightness"}), {{"statusUpdate", {"dps"}}}},

        // Binary audio control drivers.
        {"crown-hiqnet", {{"setParameter", ""}, {"getParameter", ""}}, {{"parameter.value", ""}}},
        {"onkyo-pioneer",
         {{"powerOn", "on"}, {"powerOff", "off"}, {"setVolume", "level"}, {"volumeUp", ""}, {"volumeDown", ""}, {"setInput", ""}},
         {{"power", "on"}, {"volume", "level"}, {"input", ""}}},
        {"russound-rnet", {{"sendRawPacket", ""}}, {}},

        // Envisalink alarm panel drivers.
        {"dsc-powerseries", {{"armAway", "arm"}, {"armStay", "arm"}, {"disarm", "disarm"}, {"sendKeys", ""}},
         {{"zone.open", ""}, {"partition.status", "status"}},
         {{"connected", {}},
          {"disconnected", {}},
          {"zoneOpen", {"zone"}},
          {"zoneRestore", {"zone"}},
          {"partitionArmed", {"partition", "mode"}},
          {"partitionDisarmed", {"partition"}},
          {"alarm", {"partition"}}}},
        {"honeywell-vista",
         {{"armAway", "arm"}, {"armStay", ""}, {"armInstant", ""}, {"disarm", "disarm"}, {"sendKeys", ""}},
         {{"zone.open", ""}, {"partition.status", "status"}},
         {{"connected", {}},
          {"loginFailed", {}},
          {"disconnected", {}},
          {"zoneChange", {"zone", "open"}},
          {"partitionChange", {"partition", "status"}},
          {"alarm", {"partition"}}}},

        // Local HTTP drivers for sensors, climate and irrigation.
        {"awair", {{"refresh", ""}},
         {{"air.score", ""}, {"air.temp", ""}, {"air.humidity", ""}, {"air.co2", ""}, {"air.voc", ""}, {"air.pm25", ""}}},
        {"daikin",
         {{"powerOn", "on"}, {"powerOff", "off"}, {"setTemperature", "level"}, {"setMode", ""}, {"refresh", ""}},
         {{"power", "on"}, {"targetTemp", "level"}, {"roomTemp", ""}, {"mode", ""}}},
        {"enphase-envoy", {{"refresh", ""}}, {{"power.now", ""}, {"energy.today", ""}, {"energy.lifetime", ""}}},
        {"opensprinkler", {{"startZone", "on"}, {"stopZone", "off"}, {"setRainDelay", ""}, {"refresh", ""}},
         {{"stationBitmask", ""}}},
        {"radio-thermostat", {{"setMode", ""}, {"setHeatSetpoint", "level"}, {"setCoolSetpoint", ""}, {"refresh", ""}},
         {{"climate.currentTemp", ""}, {"climate.mode", ""}, {"climate.heatSetpoint", "level"}, {"climate.coolSetpoint", ""}}},
        {"rainbird", {{"startZone", "on"}, {"stopAll", "off"}, {"refresh", ""}}, {{"activeZones", ""}, {"availableZones", ""}}},
        {"tesla-wall-connector", {{"refresh", ""}},
         {{"vehicleConnected", ""}, {"contactorClosed", ""}, {"vehicleCurrentA", ""}, {"gridV", ""},
          {"sessionEnergyWh", ""}, {"pcbaTempC", ""}, {"evseState", ""}}},
        {"venstar", {{"setMode", ""}, {"setHeatSetpoint", "level"}, {"setCoolSetpoint", ""}, {"refresh", ""}},
         {{"climate.currentTemp", ""}, {"climate.mode", ""}, {"climate.heatSetpoint", "level"}, {"climate.coolSetpoint", ""}}},

        // Local SOAP device drivers.
        {"onvif", {{"getStreamUri", ""}, {"ptzMove", ""}, {"ptzStop", ""}, {"ptzGotoPreset", ""}}, {{"stream.rtspUri", ""}}},
        {"sonos",
         {{"play", "on"}, {"pause", "off"}, {"next", ""}, {"previous", ""}, {"setVolume", "level"}, {"mute", ""}, {"unmute", ""}},
         {{"media.on", "on"}, {"media.level", "level"}, {"media.transportState", ""}, {"media.muted", ""}},
         {{"stateChanged", {"transportState", "volume"}}}},
        {"wemo", {{"turnOn", "on"}, {"turnOff", "off"}, {"refresh", ""}}, {{"device.on", "on"}}},

        // MQTT client drivers: action roles listed, states without roles. zigbee2mqtt also emits
        // "connected" and "disconnected", which its manifest leaves undeclared.
        {"frigate", {{"setDetect", ""}, {"setRecordings", ""}, {"setSnapshots", ""}}, roles_unlisted({"detection.active"}),
         {{"objectDetected", {"label", "on"}}, {"newEvent", {"payload"}}}},
        {"irobot-roomba", {{"start", "on"}, {"stop", ""}, {"pause", ""}, {"resume", ""}, {"dock", "off"}},
         roles_unlisted({"robot.cleanMissionStatus", "robot.batPct"}), {{"stateUpdate", {"state"}}}},
        {"mqtt-plug", {{"turnOn", "on"}, {"turnOff", "off"}}, roles_unlisted({"plug.on"}),
         {{"connected", {}}, {"disconnected", {}}, {"stateChanged", {"on"}}}},
        {"zigbee2mqtt", {{"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}, {"setRaw", ""}},
         roles_unlisted({"device.on", "device.brightness"}), {{"stateChanged", {"payload"}}}},

        // Polled HTTP device drivers with change events.
        {"generic-dimmer", {{"turnOn", "on"}, {"turnOff", "off"}, {"setLevel", "level"}},
         {{"light.on", "on"}, {"light.level", "level"}},
         {{"stateChanged", {"on", "level"}}}},
        {"http-relay", {{"turnOn", "on"}, {"turnOff", "off"}, {"toggle", "toggle"}}, {{"relay.on", "on"}},
         {{"stateChanged", {"relay", "on"}}}},
        {"shelly", {{"turnOn", "on"}, {"turnOff", "off"}, {"toggle", ""}}, {{"relay.on", "on"}},
         {{"stateChanged", {"relay", "on"}}}},
        {"zone-hub", {{"lightOn", "on"}, {"lightOff", "off"}, {"lightSetLevel", "level"}, {"climateSetTarget", ""}},
         {{"light.on", "on"}, {"light.level", "level"}, {"climate.target", ""}},
         {{"stateChanged", {"zone", "field", "value"}}}},
        {"philips-hue", {{"lightOn", "on"}, {"lightOff", "off"}, {"setBrightness", "level"}, {"discoverLights", ""}},
         {{"light.on", "on"}, {"light.level", "level"}, {"discovery.nodes", ""}},
         {{"stateChanged", {"lightId", "on"}}, {"nodesDiscovered", {"count"}}}},
        {"roku",
         {{"play", "on"}, {"pause", "off"}, {"home", ""}, {"back", ""}, {"select", ""}, {"up", ""}, {"down", ""},
          {"left", ""}, {"right", ""}, {"volumeUp", ""}, {"volumeDown", ""}, {"mute", ""}, {"launchApp", ""},
          {"discoverApps", ""}, {"sendKey", ""}},
         {{"media.on", "on"}, {"media.playState", ""}, {"discovery.nodes", ""}},
         {{"stateChanged", {"playState"}}, {"appsDiscovered", {"count"}}}},

        // Media player and media server drivers over HTTP.
        {"bose-soundtouch",
         {{"turnOn", "on"}, {"play", ""}, {"pause", ""}, {"setVolume", "level"}, {"mute", ""}, {"selectPreset", ""}, {"refresh", ""}},
         {{"player.state", ""}, {"player.volume", "level"}}},
        {"plex",
         {{"play", "on"}, {"pause", "off"}, {"stop", ""}, {"skipNext", ""}, {"skipPrevious", ""}, {"discoverClients", ""},
          {"refresh", ""}},
         {{"session.playing", "on"}, {"session.title", ""}, {"discovery.clients", ""}}},
        {"squeezebox",
         {{"turnOn", "on"}, {"turnOff", "off"}, {"play", ""}, {"pause", ""}, {"next", ""}, {"previous", ""},
          {"setVolume", "level"}, {"discoverPlayers", ""}, {"refresh", ""}},
         {{"player.on", "on"}, {"player.volume", "level"}, {"discovery.players", ""}}},
        {"yamaha",
         {{"turnOn", "on"}, {"turnOff", "off"}, {"setVolume", "level"}, {"mute", ""}, {"unmute", ""}, {"setInput", ""},
          {"refresh", ""}},
         {{"power.on", "on"}, {"power.volume", "level"}, {"power.muted", ""}, {"power.input", ""}}},

        // Local REST drivers for lights, covers, locks, hubs and appliances.
        {"elgato-key-light", {{"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}, {"refresh", ""}},
         {{"light.on", "on"}, {"light.brightness", "level"}}},
        {"nanoleaf",
         {{"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}, {"setEffect", ""}, {"pair", ""}, {"refresh", ""}},
         {{"panel.on", "on"}, {"panel.brightness", "level"}, {"pairing.token", ""}}},
        {"tasmota", {{"turnOn", "on"}, {"turnOff", "off"}, {"toggle", ""}, {"setDimmer", "level"}, {"refresh", ""}},
         {{"power", "on"}, {"dimmer", "level"}}},
        {"fibaro", {{"turnOn", "on"}, {"turnOff", "off"}, {"setValue", "level"}, {"refresh", ""}},
         {{"device.on", "on"}, {"device.value", "level"}}},
        {"bond", {{"turnOn", "on"}, {"turnOff", "off"}, {"setSpeed", "level"}, {"toggleOpen", ""}, {"discoverDevices", ""}},
         {{"discovery.devices", ""}}},
        {"konnected", {{"setOutputOn", "on"}, {"setOutputOff", "off"}}, {}},
        {"powerview",
         {{"open", "on"}, {"close", "off"}, {"setPosition", "level"}, {"discoverShades", ""}, {"refresh", ""}},
         {{"shade.position", "level"}, {"discovery.shades", ""}}},
        {"nuki", {{"lock", "off"}, {"unlock", "on"}, {"unlatch", ""}, {"discoverLocks", ""}, {"refresh", ""}},
         {{"lock.locked", ""}, {"lock.batteryCritical", ""}, {"discovery.locks", ""}}},
        {"somfy-overkiz", {{"open", "on"}, {"close", "off"}, {"setPosition", "level"}, {"stop", ""}}, {}},
        {"adguard-home", {{"enableProtection", "on"}, {"disableProtection", "off"}, {"refresh", ""}},
         {{"protection.enabled", "on"}, {"stats.queriesToday", ""}, {"stats.blockedToday", ""}}},
        {"opnsense",
         {{"reboot", ""}, {"restartService", ""}, {"stopService", ""}, {"startService", ""}, {"refresh", ""}},
         {{"firmware.status", ""}}},

        // WebSocket client drivers: action roles listed; of the states only homeassistant's
        // entity.state has a role. lg-webos and samsung-tizen also set "pairing.clientKey" and
        // "pairing.token", which their manifests leave undeclared.
        {"harmony-hub", {{"startActivity", "on"}, {"turnOff", "off"}, {"pressButton", ""}, {"discoverConfig", ""}},
         {{"discovery.config", ""}}},
        {"homeassistant",
         {{"turnOn", "on"},
          {"turnOff", "off"},
          {"setBrightness", "level"},
          {"climateSetTemperature", ""},
          {"callService", ""},
          {"discoverEntities", ""}},
         {{"entity.on", ""},
          {"entity.level", ""},
          {"entity.state", "status"},
          {"climate.currentTemperature", ""},
          {"climate.targetTemperature", ""},
          {"discovery.nodes", ""}},
         {{"stateChanged", {"entityId", "state"}}, {"nodesDiscovered", {"count"}}}},
        {"lg-webos",
         {{"turnOff", "off"}, {"setVolume", "level"}, {"mute", ""}, {"unmute", ""}, {"launchApp", ""}, {"switchInput", ""}},
         {{"tv.paired", ""}}, {{"paired", {}}}},
        {"samsung-tizen", {{"turnOff", "off"}, {"volumeUp", ""}, {"volumeDown", ""}, {"mute", ""}, {"pressKey", ""}},
         {{"tv.paired", ""}}, {{"paired", {}}}},
        {"sense-energy", {{"login", ""}}, {{"power.usageWatts", ""}, {"power.solarWatts", ""}}},
        {"zwave-js", {{"turnOn", "on"}, {"turnOff", "off"}, {"setLevel", "level"}, {"setValue", ""}},
         {{"node.on", ""}, {"node.level", ""}},
         {{"valueUpdated", {"nodeId", "commandClass", "property", "value"}}, {"connected", {}}}},

        // Program, SSH and CoAP drivers.
        {"ikea-tradfri", {{"authenticate", ""}, {"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}},
         {{"device.on", "on"}, {"device.brightness", "level"}},
         {{"authenticated", {"identity"}}, {"stateChanged", {"on", "brightness"}}}},
        {"presence", {{"checkNow", ""}}, {{"presence.home", "on"}}, {{"arrived", {}}, {"departed", {}}}},
        {"speedtest", {{"runTest", ""}},
         {{"speed.downloadMbps", ""}, {"speed.uploadMbps", ""}, {"speed.pingMs", ""}, {"speed.lastRunAt", ""}},
         {{"testComplete", {"downloadMbps", "uploadMbps", "pingMs"}}}},
        {"ssh-cli", {{"runCommand", ""}}, {{"lastCommand", ""}, {"lastExitCode", ""}, {"lastOutput", ""}, {"lastError", ""}},
         {{"commandCompleted", {"command", "code"}}}},

        // ISY and eisy controller driver.
        {"eisy",
         {{"nodeOn", "on"}, {"nodeOff", "off"}, {"nodeSetLevel", "level"}, {"climateSetHeatSetpoint", ""},
          {"climateSetCoolSetpoint", ""}, {"discoverNodes", ""}, {"sendRawCommand", ""}, {"runProgram", ""},
          {"enableProgram", ""}, {"disableProgram", ""}, {"setVariable", ""}},
         {{"node.on", "on"}, {"node.level", "level"}, {"node.error", ""}, {"climate.heatSetpoint", ""},
          {"climate.coolSetpoint", ""}, {"discovery.nodes", ""}},
         {{"stateChanged", {"address", "property", "value"}}, {"nodesDiscovered", {"count"}}}},

        // Camera, recorder and door station drivers. dahua's "ring" and "alarmEvent" carry every
        // field of the device's event line; the manifest names the ones every line has.
        {"akuvox", {{"openDoor", "disarm"}, {"closeDoor", ""}}, {}},
        {"amcrest", {{"ptzMove", ""}, {"ptzStop", ""}, {"reboot", ""}}, {}},
        {"dahua", {{"openDoor", "disarm"}, {"ptzStart", ""}, {"ptzStop", ""}, {"reboot", ""}}, {},
         {{"motion", {"action"}}, {"ring", {"Code", "action", "index"}}, {"alarmEvent", {"Code", "action", "index"}}}},
        {"doorbird", {{"openDoor", "disarm"}, {"lightOn", ""}}, {}, {{"ring", {}}, {"motion", {}}}},
        {"hikvision",
         {{"enableMotionDetection", "on"}, {"disableMotionDetection", "off"}, {"triggerOutput", ""}, {"reboot", ""}}, {}},
        {"reolink", {{"ptzMove", ""}, {"ptzStop", ""}, {"setIrLights", ""}, {"refreshMotion", ""}}, {{"motion.detected", ""}}},

        // Local HTTPS and JSON-RPC over HTTP drivers. vizio-smartcast also sets "pairing.authToken" (for
        // the user to copy), which its manifest leaves undeclared.
        {"kodi",
         {{"playPause", "on"}, {"stop", "off"}, {"setVolume", "level"}, {"mute", ""}, {"unmute", ""}, {"goHome", ""},
          {"notify", ""}, {"refresh", ""}},
         {{"player.active", "on"}, {"player.volume", "level"}, {"player.muted", ""}}},
        {"rainmachine", {{"startZone", "on"}, {"stopZone", "off"}, {"discoverZones", ""}}, {{"discovery.zones", ""}}},
        {"tesla-powerwall", {{"setSelfConsumption", ""}, {"setBackupOnly", ""}, {"setBackupReserve", "level"}, {"refresh", ""}},
         {{"battery.percent", "level"}, {"power.solar", ""}, {"power.load", ""}, {"power.battery", ""}, {"power.grid", ""}}},
        {"unifi-network", {{"refresh", ""}}, {{"client.online", "on"}, {"clients.count", ""}}},
        {"unifi-protect", {{"discoverCameras", ""}, {"setRecordingMode", ""}, {"playChime", ""}, {"setStatusLight", ""}},
         {{"discovery.cameras", ""}, {"camera.recordingMode", ""}}, {{"motion", {"cameraId"}}, {"ring", {"cameraId"}}}},
        {"vizio-smartcast",
         {{"startPairing", ""}, {"completePairing", ""}, {"togglePower", "on"}, {"volumeUp", ""}, {"volumeDown", ""}, {"mute", ""}},
         {}, {{"pairingStarted", {}}}},

        // Cloud drivers with an API key or personal token.
        {"ambient-weather", {{"discoverStations", ""}, {"refresh", ""}},
         {{"weather.tempF", ""}, {"weather.humidity", ""}, {"weather.windSpeedMph", ""}, {"discovery.stations", ""}}},
        {"purpleair", {{"refresh", ""}}, {{"air.pm25", ""}, {"air.humidity", ""}, {"air.temperature", ""}}},
        {"solaredge", {{"refresh", ""}}, {{"power.current", ""}, {"energy.today", ""}, {"energy.lifetime", ""}}},
        {"weatherflow-tempest", {{"discoverStations", ""}, {"refresh", ""}},
         {{"weather.tempC", ""}, {"weather.humidity", ""}, {"weather.windAvgMps", ""}, {"discovery.stations", ""}}},
        {"openweathermap", {{"refresh", ""}},
         {{"weather.temperature", ""}, {"weather.feelsLike", ""}, {"weather.humidity", ""}, {"weather.description", ""},
          {"weather.condition", ""}, {"weather.windSpeed", ""}},
         {{"weatherChanged", {"temperature", "description"}}}},
        {"govee", {{"turnOn", "on"}, {"turnOff", "off"}, {"setBrightness", "level"}, {"discoverDevices", ""}},
         {{"light.on", "on"}, {"light.level", "level"}, {"discovery.nodes", ""}}, {{"nodesDiscovered", {"count"}}}},
        {"lifx", {{"lightOn", "on"}, {"lightOff", "off"}, {"setBrightness", "level"}, {"discoverLights", ""}},
         {{"light.on", "on"}, {"light.level", "level"}, {"discovery.nodes", ""}},
         {{"stateChanged", {"lightId", "on"}}, {"nodesDiscovered", {"count"}}}},
        {"hydrawise", {{"runZone", "on"}, {"stopZone", "off"}, {"suspendZone", ""}, {"discoverZones", ""}},
         {{"discovery.zones", ""}}},
        {"netro", {{"startWatering", "on"}, {"stopWatering", "off"}, {"discoverZones", ""}}, {{"discovery.zones", ""}}},
        {"rachio",
         {{"startZone", "on"}, {"stopWatering", "off"}, {"enableSchedule", ""}, {"disableSchedule", ""}, {"discoverDevices", ""}},
         {{"discovery.devices", ""}}},
        {"sensibo",
         {{"turnOn", "on"}, {"turnOff", "off"}, {"setTemperature", "level"}, {"setMode", ""}, {"discoverPods", ""}, {"refresh", ""}},
         {{"ac.on", "on"}, {"ac.targetTemperature", "level"}, {"ac.mode", ""}, {"discovery.pods", ""}}},
        {"smartthings",
         {{"turnOn", "on"}, {"turnOff", "off"}, {"setLevel", "level"}, {"sendCommand", ""}, {"discoverDevices", ""}, {"refresh", ""}},
         {{"device.on", "on"}, {"device.level", "level"}, {"discovery.devices", ""}}, {{"statusChanged", {"status"}}}},

        // Cloud drivers with OAuth2 refresh tokens. The roles of the table's brackets; "" where none.
        {"netatmo", {{"refresh", ""}}, {{"sensor.temperature", ""}, {"sensor.humidity", ""}, {"sensor.co2", ""}}},
        {"home-connect",
         {{"turnOn", "on"}, {"turnOff", "off"}, {"startProgram", ""}, {"stopProgram", ""}, {"discoverAppliances", ""},
          {"refresh", ""}},
         {{"appliance.powerState", ""}, {"appliance.doorState", ""}, {"discovery.appliances", ""}}},
        {"nest",
         {{"setMode", ""}, {"setHeatSetpoint", ""}, {"setCoolSetpoint", ""}, {"discoverDevices", ""}, {"refresh", ""}},
         {{"climate.currentTemp", ""}, {"climate.mode", ""}, {"discovery.devices", ""}}},
        {"spotify",
         {{"play", "on"}, {"pause", "off"}, {"next", ""}, {"previous", ""}, {"setVolume", "level"}, {"playUri", ""},
          {"refresh", ""}},
         {{"playback.isPlaying", "on"}, {"playback.trackName", ""}, {"playback.artistName", ""}, {"playback.volume", "level"}}},
        {"resideo", {{"setMode", ""}, {"setHeatSetpoint", ""}, {"setCoolSetpoint", ""}, {"refresh", ""}},
         {{"climate.currentTemp", ""}, {"climate.mode", ""}, {"climate.heatSetpoint", ""}, {"climate.coolSetpoint", ""}}},
        {"tesla",
         {{"wake", ""}, {"lock", "off"}, {"unlock", "on"}, {"startCharging", ""}, {"stopCharging", ""},
          {"setChargeLimit", "level"}, {"honkHorn", ""}, {"flashLights", ""}, {"discoverVehicles", ""}, {"refresh", ""}},
         {{"vehicle.locked", ""}, {"vehicle.batteryLevel", ""}, {"vehicle.chargingState", ""}, {"discovery.vehicles", ""}}},
        {"simplisafe", {{"armAway", "arm"}, {"armHome", ""}, {"disarm", "disarm"}, {"discoverSystems", ""}, {"refresh", ""}},
         {{"system.state", ""}, {"discovery.systems", ""}}},
        {"xbox", {{"turnOn", "on"}, {"turnOff", "off"}, {"discoverConsoles", ""}}, {{"discovery.consoles", ""}}},

        // Cloud drivers with PIN or device-code authorisation. Both also set "auth.refreshToken" (a
        // refresh token handed out by the service, for the user to copy), which their manifests leave
        // undeclared.
        {"ecobee",
         {{"startPinAuth", ""}, {"completePinAuth", ""}, {"setHold", ""}, {"resumeProgram", ""}, {"refresh", ""}},
         {{"climate.currentTemp", ""}, {"climate.heatSetpoint", ""}, {"climate.coolSetpoint", ""}, {"climate.hvacMode", ""},
          {"auth.pin", ""}},
         {{"pinReady", {"pin"}}, {"authorized", {}}}},
        {"tado", {{"startDeviceAuth", ""}, {"setTemperature", "level"}, {"resumeSchedule", ""}, {"refresh", ""}},
         {{"currentTemp", ""}, {"targetTemp", "level"}, {"power", "on"}},
         {{"authPending", {"verificationUri", "userCode"}}, {"authComplete", {}}}},

        // Messaging and webhook drivers: no roles in their tables.
        {"discord-webhook", roles_unlisted({"send"}), roles_unlisted({"last.sentAt"})},
        {"matrix", roles_unlisted({"sendMessage"}), roles_unlisted({"last.sentAt"})},
        {"slack", roles_unlisted({"sendMessage"}), roles_unlisted({"lastMessage", "lastSentAt"}),
         {{"messageSent", {"text"}}, {"sendFailed", {"error"}}}},
        {"webhook", roles_unlisted({"call"}), roles_unlisted({"lastUrl", "lastStatus", "lastCalledAt"}),
         {{"callSucceeded", {"url", "status"}}, {"callFailed", {"url", "error"}}}},

        // Drivers with signed requests.
        {"aqara-cloud", {{"turnOn", "on"}, {"turnOff", "off"}, {"setResource", ""}}, {{"device.on", "on"}}},
        {"ewelink", {{"turnOn", "on"}, {"turnOff", "off"}}, {{"device.on", "on"}}},
        {"intellifire", {{"powerOn", "on"}, {"powerOff", "off"}, {"setFlameHeight", "level"}, {"setFanSpeed", ""}},
         {{"status.raw", ""}}},
        {"meross", {{"turnOn", "on"}, {"turnOff", "off"}, {"discoverDevices", ""}}, {{"discovery.devices", ""}}},
        {"switchbot", {{"turnOn", "on"}, {"turnOff", "off"}, {"press", ""}, {"discoverDevices", ""}, {"refresh", ""}},
         {{"device.on", "on"}, {"discovery.devices", ""}}},

        // Notification service drivers: no roles in their tables.
        {"ifttt", roles_unlisted({"trigger"}), roles_unlisted({"last.triggeredAt"})},
        {"ntfy", roles_unlisted({"send"}), roles_unlisted({"last.sentAt"})},
        {"pushbullet", roles_unlisted({"sendNote"}), roles_unlisted({"last.sentAt"})},
        {"pushover", roles_unlisted({"sendMessage"}), roles_unlisted({"lastMessage", "lastSentAt"}),
         {{"messageSent", {"title", "message"}}, {"sendFailed", {"error"}}}},
        {"telegram", roles_unlisted({"sendMessage"}), roles_unlisted({"lastMessage", "lastSentAt"}),
         {{"messageSent", {"text"}}, {"sendFailed", {"error"}}}},
        {"twilio", roles_unlisted({"sendSms"}), roles_unlisted({"last.sentAt"})},

        // Cloud drivers with an account login. genie-aladdin also sets "discovery.devices", which its
        // manifest leaves undeclared.
        {"abode", {{"login", ""}, {"armAway", "arm"}, {"armHome", ""}, {"disarm", "disarm"}, {"refresh", ""}},
         {{"panel.mode", ""}}},
        {"moen-flo", {{"login", ""}, {"openValve", "on"}, {"closeValve", "off"}, {"refresh", ""}}, {{"valve.open", "on"}}},
        {"myq", {{"login", ""}, {"open", "on"}, {"close", "off"}, {"discoverDevices", ""}, {"refresh", ""}},
         {{"door.state", ""}, {"discovery.devices", ""}}},
        {"neato", {{"login", ""}, {"startCleaning", "on"}, {"stopCleaning", "off"}, {"sendToBase", ""}, {"discoverRobots", ""}},
         {{"discovery.robots", ""}}},
        {"emporia-vue", {{"login", ""}, {"refresh", ""}}, {{"power.usageWatts", ""}}},
        {"genie-aladdin", {{"open", "on"}, {"close", "off"}, {"discoverDevices", ""}}, {{"door.status", ""}}},
        {"flume", {{"discoverDevices", ""}, {"refresh", ""}}, {{"water.currentFlowRate", ""}, {"discovery.devices", ""}}},

        // Cloud drivers with a login and a verification code.
        {"ring", {{"login", ""}, {"completeLogin", ""}, {"discoverDevices", ""}, {"refresh", ""}},
         {{"discovery.devices", ""}, {"device.battery", ""}}, {{"twoFactorRequired", {}}, {"loggedIn", {}}}},
        {"arlo", {{"login", ""}, {"completeLogin", ""}, {"discoverDevices", ""}, {"refresh", ""}},
         {{"camera.batteryPercent", ""}, {"discovery.devices", ""}}, {{"mfaRequired", {}}}},
        {"august",
         {{"login", ""}, {"completeLogin", ""}, {"lock", "off"}, {"unlock", "on"}, {"discoverLocks", ""}, {"refresh", ""}},
         {{"lock.locked", ""}, {"discovery.locks", ""}}, {{"verificationRequired", {}}, {"loggedIn", {}}}},
        {"eero", {{"login", ""}, {"completeLogin", ""}, {"refresh", ""}}, {{"client.online", "on"}, {"clients.count", ""}},
         {{"verificationRequired", {}}}},
    };
    // The same reference on each call, valid until statics are destroyed at exit. A lookup is a
    // linear search by id, which is cheap for a list of this size; if an index is built over it,
    // the keys can point at the ids in these rows instead of copying them, since the const vector
    // does not move its elements.
    return entries;
}

}  // namespace vorn::drivers_test
