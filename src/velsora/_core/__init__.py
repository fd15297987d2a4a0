"""Native core of velsora."""
