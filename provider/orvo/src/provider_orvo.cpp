// Anchor of the provider_orvo library: its parts add their own sources from their .cmake files.
namespace provider_orvo {}
