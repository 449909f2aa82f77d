// Placeholder until the LAN service lands.
