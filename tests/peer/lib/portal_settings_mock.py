'''The desktop portal's Settings interface, for python3-dbusmock.

Serves org.freedesktop.portal.Settings (ReadAll, ReadOne, Read and the SettingChanged signal)
with the appearance settings the application follows, and lets a test change them through
com.brantel.PortalMock: SetAccent(ddd), ClearAccent(), SetColorScheme(u), SetHighContrast(b),
SetAnimations(b). Parameters (JSON): "color_scheme" (0 none, 1 dark, 2 light), "accent" ([r, g, b]
in 0..1, or null for a portal that has no accent key), "high_contrast", "animations".
'''

import dbus

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Settings'
CONTROL_IFACE = 'com.brantel.PortalMock'
SYSTEM_BUS = False

APPEARANCE = 'org.freedesktop.appearance'
A11Y = 'org.gnome.desktop.a11y.interface'
DESKTOP = 'org.gnome.desktop.interface'


def accent_value(rgb):
    return dbus.Struct([dbus.Double(c) for c in rgb], signature='ddd')


def load(mock, parameters):
    settings = {
        APPEARANCE: {'color-scheme': dbus.UInt32(parameters.get('color_scheme', 2))},
        A11Y: {'high-contrast': dbus.Boolean(parameters.get('high_contrast', False))},
        DESKTOP: {'enable-animations': dbus.Boolean(parameters.get('animations', True))},
    }
    if parameters.get('accent') is not None:
        settings[APPEARANCE]['accent-color'] = accent_value(parameters['accent'])
    mock.portal_settings = settings

    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'version': dbus.UInt32(1)}, signature='sv'))
    mock.AddMethods(MAIN_IFACE, [
        # (Method code runs in a scope of its own: plain loops, no comprehensions over args.)
        ('ReadAll', 'as', 'a{sa{sv}}',
         'ret = dbus.Dictionary({}, signature="sa{sv}")\n'
         'for ns, vals in self.portal_settings.items():\n'
         '    if len(args[0]) == 0 or ns in args[0]:\n'
         '        ret[ns] = dbus.Dictionary(vals, signature="sv")'),
        ('ReadOne', 'ss', 'v', 'ret = self.portal_settings[args[0]][args[1]]'),
    ])

    def setter(ns, key, value_expr):
        return (f'self.portal_settings["{ns}"]["{key}"] = {value_expr}; '
                f'self.EmitSignal("{MAIN_IFACE}", "SettingChanged", "ssv", '
                f'["{ns}", "{key}", self.portal_settings["{ns}"]["{key}"]])')

    mock.AddMethods(CONTROL_IFACE, [
        ('SetAccent', 'ddd', '',
         setter(APPEARANCE, 'accent-color', 'dbus.Struct((dbus.Double(args[0]), dbus.Double(args[1]), dbus.Double(args[2])), signature="ddd")')),
        # Portals say "no accent" with a value out of range.
        ('ClearAccent', '', '',
         setter(APPEARANCE, 'accent-color', 'dbus.Struct([dbus.Double(-1)] * 3, signature="ddd")')),
        ('SetColorScheme', 'u', '', setter(APPEARANCE, 'color-scheme', 'dbus.UInt32(args[0])')),
        ('SetHighContrast', 'b', '', setter(A11Y, 'high-contrast', 'dbus.Boolean(args[0])')),
        ('SetAnimations', 'b', '', setter(DESKTOP, 'enable-animations', 'dbus.Boolean(args[0])')),
    ])
