/*
 * Turns a numeric message id into its UTF-16 pattern text with a single switch. Each branch
 * returns a pointer to a string literal, so a call allocates nothing, takes no lock, keeps no
 * state and may run on several threads at once. The placeholders are returned as they stand: the
 * caller fills them in, and has to know for each id how many parameters the pattern takes and in
 * what order.
 */
#include "foundation/src/messages/DefaultMessages.h"

namespace i18n {

// The result points at a literal, so the caller must neither free it nor write to it. Two ids with
// the same text may or may not give the same pointer, so compare ids or contents and not
// addresses.
const char16_t* getDefaultMessageText(uint32_t id) {
    switch (id) {
    // These sixteen ids share a pattern that is nothing but the first parameter, so the whole
    // visible text comes from the caller. With the parameter "Tray 2" the finished message is just
    // "Tray 2".
    case 3:
    case 5:
    case 8:
    case 9:
    case 15:
    case 16:
    case 32:
    case 54:
    case 55:
    case 68:
    case 87:
    case 88:
    case 89:
    case 90:
    case 92:
    case 116:
        return u"%1%";
    case 4:
        return u"Could not print %1%.";
    case 6:
        return u"Authenticate";
    case 7:
        return u"Please authenticate to print";
    case 10:
        return u"Create a PIN-code";
    case 11:
        return u"Please create a PIN-code (used to release print jobs)";
    case 12:
        return u"Authentication cancelled - Print job deleted";
    case 13:
        return u"Authentication cancelled";
    case 14:
        return u"Quorvel authentication cancelled";
    case 17:
        return u"Authentication successful";
    // The trailing space is part of the text, so parameters "anna" and "example" give
    // "anna@example successfully authenticated " with a space at the end. Id 21 joins the same two
    // parameters but ends without one.
    case 18:
        return u"%1%@%2% successfully authenticated ";
    case 19:
        return u"Authentication failed";
    case 20:
        return u"Failed to authenticate";
    case 21:
        return u"%1%@%2% failed to authenticate";
    case 22:
        return u"Wrong username or password. Retry?";
    case 23:
        return u"Logout successful";
    case 24:
        return u"You are now logged out";
    case 25:
        return u"Kerberos exception - Print job deleted. Please contact support.";
    case 26:
        return u"Interactive authentication in windows 2000 not supported - use kinit instead.";
    case 27:
        return u"Quorvel error - no client session";
    case 28:
        return u"Printing not possible - please restart computer or consult technical support";
    // The doubled backslash is a C++ escape for one character: parameters "CORP" and "anna" read
    // "CORP\anna". Ids 62, 65 and 67 join their first two parameters the same way.
    case 33:
        return u"Insufficient balance for user %1%\\%2%, please contact support.";
    case 34:
        return u"Insufficient balance - print job cancelled";
    case 35:
        return u"Printout delayed because printer is paused";
    case 36:
        return u"Could not print %1%. Printer stopped.";
    case 37:
        return u"Could not print %1%. Driver updated.";
    case 38:
        return u"Printer configuration updated";
    case 39:
        return u"Printout canceled.";
    case 40:
        return u"Could not connect to printer %1%, hostname could not be resolved.";
    case 41:
        return u"Could not connect to printer %1%, connection timed out.";
    case 42:
        return u"Could not connect to printer %1%, printer unreachable.";
    case 43:
        return u"Could not connect to printer %1%, printer down.";
    case 44:
        return u"Printer %1% reported: %2%";
    case 45:
        return u"Could not connect to printer %1%, connection refused.";
    case 46:
        return u"Could not connect to printer %1%.";
    case 47:
        return u"Printer %1% is out of paper.";
    case 48:
        return u"Printer %1% is out of toner.";
    case 49:
        return u"Printer %1% is offline.";
    case 50:
        return u"Paper jam in printer %1%.";
    case 51:
        return u"Door open on printer %1%.";
    case 52:
        return u"Could not contact printer %1%.";
    // The third parameter stands alone on the line after the break. An empty third parameter
    // therefore leaves a message that ends in a line break. Id 56 has the same shape.
    case 53:
        return u"Your print job %1% was deleted. Printer with id %2% is no longer available.\n%3%";
    case 56:
        return u"Your print job %1% was deleted. Printer with id %2% is disabled on the server.\n%3%";
    case 57:
        return u"Printer driver on printer %1% has been automatically updated. Please try to print again.";
    case 58:
        return u"Configuration of printer %1% has automatically been updated.";
    // Differs from id 73 only by the full stop, so the two are separate texts to code that
    // compares or searches them.
    case 59:
        return u"Access denied.";
    case 60:
        return u"An unexpected error occured. Please contact support.";
    case 61:
        return u"Print job could not be found by Quorvel client. Please contact support.";
    case 62:
        return u"ePurse account not found for user%1%\\%2%, please register yourself at website %3%";
    case 63:
        return u"Client billing query sent to user";
    case 64:
        return u"Printing not allowed";
    case 65:
        return u"No Quorvel quota account for user %1%\\%2%, please contact support.";
    // The user is one parameter here, the second, where ids 33, 62, 65 and 67 spread it over two.
    // A parameter list built for one of those ids would put the wrong values into this text.
    case 66:
        return u"Insufficent balance to print job %1% for user %2% \nPlease refill your ePurse account %3%\n";
    // The compiler joins the two adjacent literals into one string without adding anything between
    // them. The space after "not" at the end of the first piece is what separates the words.
    case 67:
        return u"Quota 0 and ePurse account not found for user %1%\\%2%. Price plan with external debit but ePurse not "
               u"enabled.";
    case 69:
        return u"Your document %1% was successfully printed on %2%.";
    case 70:
        return u"Job size is 0 bytes. Job discarded.";
    case 71:
        return u"ePurse account not found - print job cancelled";
    case 72:
        return u"Client billing";
    case 73:
        return u"Access denied";
    case 74:
        return u"No Quorvel quota account - print job cancelled";
    case 75:
        return u"Insufficent ePurse balance to print - job deleted";
    case 76:
        return u"ePurse not enabled - print job cancelled";
    case 77:
        return u"Quorvel message from %1%";
    case 78:
        return u"Printing of %1% finished";
    case 83:
        return u"Allowed";
    case 84:
        return u"Deleted";
    case 85:
        return u"Moved";
    case 86:
        return u"Paused";
    case 91:
        return u"%1% (%2%)";
    // Ids 93, 94 and 95 differ only in the unit named in the text. Nothing is converted here: the
    // caller picks the id for its unit and passes a number in that unit, so 90 with id 93 reads
    // "valid for 90 minutes".
    case 93:
        return u"Billing Code %1% valid for %2% minutes";
    case 94:
        return u"Billing Code %1% valid for %2% hours";
    case 95:
        return u"Billing Code %1% valid for %2% days";
    case 96:
        return u"Set a billing code for %1%, press cancel to delete print job";
    case 97:
        return u"Quorvel Client Billing";
    case 98:
        return u"Set billing code for %1%";
    // The one pattern that takes four parameters; the user fills the third and fourth.
    case 99:
        return u"The billing code %1% (%2%) not authorized for user %3%\\%4%";
    case 100:
        return u"The billing code %1% (%2%) will be set";
    // In ids 101 to 103 the second parameter goes in parentheses after the code, which moves the
    // duration to the third place; in ids 93 to 95 it is the second.
    case 101:
        return u"The billing code %1% (%2%) will be set to and valid for %3% minutes";
    case 102:
        return u"The billing code %1% (%2%) will be set to and valid for %3% hours";
    case 103:
        return u"The billing code %1% (%2%) will be set to and valid for %3% days";
    case 104:
        return u"The billing code %1% or time is INVALID";
    // Same text as id 104, but a case of its own, so either wording can be changed without
    // touching the other.
    case 105:
        return u"The billing code %1% or time is INVALID";
    case 106:
        return u"Non-valid billing code. Please contact support.";
    case 107:
        return u"The billing code does not exist or is not active.";
    case 108:
        return u"The billing code not yet active.";
    case 109:
        return u"The billing code has expired";
    case 110:
        return u"You are not authorised to use this billing code";
    case 111:
        return u"Driver updated on printer %1%.";
    case 112:
        return u"Printer driver on printer %1% has been automatically updated.";
    case 113:
        return u"Installation failed - Quorvel Client version too old (driver file format incompatibility).";
    case 114:
        return u"Installation failed";
    case 115:
        return u"Your print job was deleted. Attempt at automatic printer driver update was aborted. Quorvel Client "
               u"version too old (driver file format incompatibility).";
    case 117:
        return u"Please use the following Short ID code at the printer to print out your document(s).\nYour code: %1%";
    case 118:
        return u"Quorvel";
    case 119:
        return u"Failed to generate a Short ID, please contact support.";
    case 120:
        return u"Quorvel";
    case 121:
        return u"Print job %1% sent to printer";
    case 122:
        return u"Your print job %1% on printer pool %2% was successfully sent to printer %3%.";
    case 123:
        return u"Print job %1% diverted to new printer";
    case 124:
        return u"There was a problem on printer pool %1%.\nYour print job was diverted and successfully sent to "
               u"printer %2%.";
    // The text ends with a line break of its own, as id 66 does, so anything appended to it starts
    // on a new line.
    case 125:
        return u"Your print job %1% was deleted.\nNo destination queue found for redirect queue %2%.\n";
    // Reached by ids 0 to 2, 29 to 31, 79 to 82 and everything above 125. The result is a valid
    // pointer to a terminator, so a caller detects a missing text by testing the first character,
    // not the pointer. A new id shows no text until it gets a case above.
    default:
        return u"";
    }
}

}  // namespace i18n
