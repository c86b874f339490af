object A0: TA
object A1: TA
object A2: TA
object A3: TA
object A4: TA
object A5: TA
object A6: TA
object A7: TA
object A8: TA
object A9: TA
object A10: TA
object A11: TA
object A12: TA
object A13: TA
object A14: TA
object A15: TA
object A16: TA
object A17: TA
object A18: TA
object A19: TA
object A20: TA
object A21: TA
object A22: TA
object A23: TA
object A24: TA
object A25: TA
object A26: TA
object A27: TA
object A28: TA
object A29: TA
object A30: TA
object A31: TA
object A32: TA
object A33: TA
object A34: TA
object A35: TA
object A36: TA
object A37: TA
object A38: TA
object A39: TA
object A40: TA
object A41: TA
object A42: TA
object A43: TA
object A44: TA
object A45: TA
object A46: TA
object A47: TA
object A48: TA
object A49: TA
object A50: TA
object A51: TA
object A52: TA
object A53: TA
object A54: TA
object A55: TA
object A56: TA
object A57: TA
object A58: TA
object A59: TA
object A60: TA
object A61: TA
object A62: TA
object A63: TA
object A64: TA
object A65: TA
object A66: TA
object A67: TA
object A68: TA
object A69: TA
object A70: TA
object A71: TA
object A72: TA
object A73: TA
object A74: TA
object A75: TA
object A76: TA
object A77: TA
object A78: TA
object A79: TA
object A80: TA
object A81: TA
object A82: TA
object A83: TA
object A84: TA
object A85: TA
object A86: TA
object A87: TA
object A88: TA
object A89: TA
object A90: TA
object A91: TA
object A92: TA
object A93: TA
object A94: TA
object A95: TA
object A96: TA
object A97: TA
object A98: TA
object A99: TA
object A100: TA
object A101: TA
object A102: TA
object A103: TA
object A104: TA
object A105: TA
object A106: TA
object A107: TA
object A108: TA
object A109: TA
object A110: TA
object A111: TA
object A112: TA
object A113: TA
object A114: TA
object A115: TA
object A116: TA
object A117: TA
object A118: TA
object A119: TA
object A120: TA
object A121: TA
object A122: TA
object A123: TA
object A124: TA
object A125: TA
object A126: TA
object A127: TA
object A128: TA
object A129: TA
object A130: TA
object A131: TA
object A132: TA
object A133: TA
object A134: TA
object A135: TA
object A136: TA
object A137: TA
object A138: TA
object A139: TA
object A140: TA
object A141: TA
object A142: TA
object A143: TA
object A144: TA
object A145: TA
object A146: TA
object A147: TA
object A148: TA
object A149: TA
object A150: TA
object A151: TA
object A152: TA
object A153: TA
object A154: TA
object A155: TA
object A156: TA
object A157: TA
object A158: TA
object A159: TA
object A160: TA
object A161: TA
object A162: TA
object A163: TA
object A164: TA
object A165: TA
object A166: TA
object A167: TA
object A168: TA
object A169: TA
object A170: TA
object A171: TA
object A172: TA
object A173: TA
object A174: TA
object A175: TA
object A176: TA
object A177: TA
object A178: TA
object A179: TA
object A180: TA
object A181: TA
object A182: TA
object A183: TA
object A184: TA
object A185: TA
object A186: TA
object A187: TA
object A188: TA
object A189: TA
object A190: TA
object A191: TA
object A192: TA
object A193: TA
object A194: TA
object A195: TA
object A196: TA
object A197: TA
object A198: TA
object A199: TA
object A200: TA
object A201: TA
object A202: TA
object A203: TA
object A204: TA
object A205: TA
object A206: TA
object A207: TA
object A208: TA
object A209: TA
object A210: TA
object A211: TA
object A212: TA
object A213: TA
object A214: TA
object A215: TA
object A216: TA
object A217: TA
object A218: TA
object A219: TA
object A220: TA
object A221: TA
object A222: TA
object A223: TA
object A224: TA
object A225: TA
object A226: TA
object A227: TA
object A228: TA
object A229: TA
object A230: TA
object A231: TA
object A232: TA
object A233: TA
object A234: TA
object A235: TA
object A236: TA
object A237: TA
object A238: TA
object A239: TA
object A240: TA
object A241: TA
object A242: TA
object A243: TA
object A244: TA
object A245: TA
object A246: TA
object A247: TA
object A248: TA
object A249: TA
object A250: TA
object A251: TA
object A252: TA
object A253: TA
object A254: TA
object A255: TA
object A256: TA
object A257: TA
object A258: TA
object A259: TA
object A260: TA
object A261: TA
object A262: TA
object A263: TA
object A264: TA
object A265: TA
object A266: TA
object A267: TA
object A268: TA
object A269: TA
object A270: TA
object A271: TA
object A272: TA
object A273: TA
object A274: TA
object A275: TA
object A276: TA
object A277: TA
object A278: TA
object A279: TA
object A280: TA
object A281: TA
object A282: TA
object A283: TA
object A284: TA
object A285: TA
object A286: TA
object A287: TA
object A288: TA
object A289: TA
object A290: TA
object A291: TA
object A292: TA
object A293: TA
object A294: TA
object A295: TA
object A296: TA
object A297: TA
object A298: TA
object A299: TA
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
end
