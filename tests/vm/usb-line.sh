# usb-line.sh - the USB lines of the scenarios: a gadget on the guest's
# dummy_hcd, which the same kernel sees as a device on its host side and
# gives to its own driver.  DCD_LINE=acm is an f_acm function, read through
# cdc-acm on /dev/ttyACM0; DCD_LINE=ftdi the FTDI function that linectl
# serves on FunctionFS, read through ftdi_sio on /dev/ttyUSB0.  Sourced by
# scenario-lib.sh.

GADGET=/sys/kernel/config/usb_gadget/line

case $DCD_LINE in
acm) PORT=/dev/ttyACM0 ;;
ftdi) PORT=/dev/ttyUSB0 ;;
esac

# usbLineStart on|off: the gadget made with DCD on or off, then plugged in.
usbLineStart() {
	mount -t configfs none /sys/kernel/config &&
	mkdir "$GADGET" "$GADGET/configs/c.1" || return 1
	case $DCD_LINE in
	acm)
		# The Linux Foundation's id for composite gadgets.
		echo 0x1d6b >"$GADGET/idVendor" &&
		echo 0x0104 >"$GADGET/idProduct" &&
		mkdir "$GADGET/functions/acm.line" &&
		ln -s "$GADGET/functions/acm.line" "$GADGET/configs/c.1/" &&
		linectl acm /dev/ttyGS0 /tmp/line "$1" >/tmp/line.log
		;;
	ftdi)
		# An FT232BM, as ftdi_sio knows it.
		echo 0x0403 >"$GADGET/idVendor" &&
		echo 0x6001 >"$GADGET/idProduct" &&
		echo 0x0400 >"$GADGET/bcdDevice" &&
		mkdir "$GADGET/functions/ffs.line" /dev/ffs-line &&
		ln -s "$GADGET/functions/ffs.line" "$GADGET/configs/c.1/" &&
		mount -t functionfs line /dev/ffs-line &&
		linectl ftdi /dev/ffs-line /tmp/line "$1" /tmp/line.data \
			>/tmp/line.log
		;;
	*)
		echo "# unknown DCD_LINE: $DCD_LINE"
		false
		;;
	esac && plug
}

# plug: the gadget bound to the guest's one UDC, then its port there, with
# a program on it (the tracker reads a port only while one is).
plug() {
	ls /sys/class/udc >"$GADGET/UDC" &&
	waitUntil 10 "$PORT after the plug" test -c "$PORT" &&
	onPort
}

# unplug: the gadget unbound, then its port gone; the program on it sees
# the hang-up and ends.
unplug() {
	echo >"$GADGET/UDC" &&
	waitUntil 10 "$PORT gone after the unplug" test ! -e "$PORT"
}
