// Placeholder until provisioning lands.
